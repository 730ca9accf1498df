#pragma once
// The declared regions of a database.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orm {

struct RegionDecl {
  std::string name;
  std::string placement;  // free-form hint, may be empty
};

// The declared regions. Written before Migrate, only read afterwards.
struct Topology {
  std::map<std::string, bool, std::less<>> regions;  // name -> active
  std::vector<RegionDecl> regionDecls;               // in declaration order
};

}  // namespace orm
