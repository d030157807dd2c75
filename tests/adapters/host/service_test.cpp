#include "adapters/host/service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/env_table.hpp"

namespace tavrel::adapters::host {
namespace {

using testing::env_table;

TEST(HostService, ProbeChoice) {
  struct Case {
    std::optional<std::string> value;
    bool portable;
  };
  const std::vector<Case> cases = {{std::nullopt, true}, {"mac", false}, {" mac\t", false},
                                   {"MAC", true},        {"Mac", true},  {"portable", true}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["TAVREL_HOST_PROBE"] = *c.value;
    EXPECT_EQ(host::use_portable_probe(env_table(vars)), c.portable) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tavrel::adapters::host
