/*
 * Converts a calendar time to local broken-down time, empty when localtime_s fails.
 */
#include "platform/LocalTime.h"

namespace platform {

std::optional<std::tm> LocalTime(std::time_t when) {
    std::tm local{};
    if (localtime_s(&local, &when) != 0) {
        return std::nullopt;
    }
    return local;
}

}  // namespace platform
