#pragma once
// The spam score of a submission's text: repeated links, known spam phrases, shouting, and a
// short text that mostly carries a link.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pipeline {

struct ScoreResult {
  int Score = 0;
  // The reasons in the order the rules fired; absent (null) when none fired.
  std::optional<std::vector<std::string>> Reasons;
};

ScoreResult ScoreFields(const std::map<std::string, std::string>& fields);

}  // namespace pipeline
