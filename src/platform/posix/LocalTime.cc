/*
 * Converts a time_t to local calendar time with the reentrant localtime_r, giving nullopt on
 * failure.
 */
#include "platform/LocalTime.h"

namespace platform {

std::optional<std::tm> LocalTime(std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) {
        return std::nullopt;
    }
    return local;
}

}  // namespace platform
