// Small text helpers of the reference broker: query splitting, percent
// decoding and number parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvbroker {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=2" into ordered pairs. A piece without "=" becomes a key with
// an empty value; empty pieces are skipped. With decode, "%xx" and "+" are
// decoded (admin pages); broker pages keep the agent's bytes as they are.
[[nodiscard]] Pairs SplitQuery(std::string_view query, bool decode);

[[nodiscard]] std::string PercentDecode(std::string_view text);

// Value of the first pair with the key, or nullopt.
[[nodiscard]] std::optional<std::string> Find(const Pairs& pairs, std::string_view key);

// Decimal integer of the whole text, or nullopt.
[[nodiscard]] std::optional<long long> ParseInt(std::string_view text);

// True when the text may stand as a detail key or value of a broker answer,
// which the agent cuts at "=", "&", CR and LF.
[[nodiscard]] bool IsDetailSafe(std::string_view text);

}  // namespace kvbroker
