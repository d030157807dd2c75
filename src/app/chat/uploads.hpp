#pragma once
// The start's clean-up of uploads: bodies whose record was never stored (a crash between the body's write and
// its record's insert) are removed before the hub serves.
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "app/ports/attachment_store.hpp"
#include "app/ports/blob_store.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {

// Removes every body still noted as waiting for its record (BlobStore::unsettled) that no attachment record
// names, and settles the noted ones a record names; the number removed. A body that is not noted is left alone,
// whatever the store holds. Only at start, before the hub serves: a live upload's body waits for its record, which
// this would take it for. Errors: the store's or the listing's (nothing is removed then).
boost::asio::awaitable<Result<std::size_t>> remove_unrecorded_bodies(AttachmentStore& records, BlobStore& blobs);

}  // namespace tavrel::app
