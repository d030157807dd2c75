#pragma once
// The node list of the operators (live records with their claims, stale ones forgotten first), the live records a
// fleet event stream starts with, and the status board the chat clients see (nodes up or down within a day and named nodes never seen since the start, by name), over
// the administration's ports.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/fleet/ports.hpp"
#include "domain/fleet/node.hpp"
#include "domain/fleet/select.hpp"

namespace tavrel::app::fleet {

struct ListedNode {
  std::string name;  // the record's key
  domain::fleet::LiveNode node;
  std::optional<domain::fleet::Claim> claim;  // a live claim only
};

// The node list as of `at_ms`, by name.
struct NodeList {
  std::int64_t at_ms = 0;
  std::vector<ListedNode> nodes;
};

struct BoardEntry {
  std::string node;
  std::string os;
  bool up = false;
  std::map<std::string, std::string> labels;
};

struct StatusBoard {
  std::vector<BoardEntry> entries;  // by node name
  std::vector<std::string> removed;
};

class BoardService {
 public:
  explicit BoardService(AdminPorts ports) : ports_(std::move(ports)) {}

  // The live records with their live claims, after forgetting the records of nodes down for more than a day.
  NodeList nodes() const;
  // The live records as they are (no claims, nothing forgotten).
  NodeList live() const;
  StatusBoard status() const;

 private:
  AdminPorts ports_;
};

}  // namespace tavrel::app::fleet
