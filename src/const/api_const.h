#pragma once
// File server API: path segments and transfer time-outs.

namespace tilvo::api_const {

inline constexpr const char* API_PUBLIC = "public-api";  // development mode
inline constexpr const char* API_PRIVATE = "api";
inline constexpr long CONNECTION_TIMEOUT = 30;  // seconds, default connect time-out

}  // namespace tilvo::api_const
