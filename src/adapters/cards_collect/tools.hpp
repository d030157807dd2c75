#pragma once
// What card collection reaches outside itself: the environment and the programs it runs (curl, the card
// model). Tests hand in a table and a fake runner.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "support/async/process/process.hpp"
#include "support/core/result.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::cards_collect {

using RunProgram =
    std::function<boost::asio::awaitable<Result<async::Output>>(async::Command, async::RunOptions)>;

struct Tools {
  settings::EnvLookup env = settings::process_env;
  RunProgram run = [](async::Command cmd, async::RunOptions options) {
    return async::run(std::move(cmd), std::move(options));
  };
};

}  // namespace tavrel::adapters::cards_collect
