#pragma once
// Error records of the local endpoints: "code" then "msg".

namespace tilvo::error_const {

inline constexpr const char* CODE_PARAMETER_MISSING_OR_INVALID = "PARAMETER_MISSING_OR_INVALID";
inline constexpr const char* MSG_PARAMETER_MISSING_OR_INVALID = "Parameter missing or invalid";
inline constexpr const char* CODE_INVALID_FILE_PATH = "INVALID_FILE_PATH";
inline constexpr const char* MSG_INVALID_FILE_PATH = "Invalid filepath received";
inline constexpr const char* CODE_FILE_NOT_FOUND = "FILE_NOT_FOUND";
inline constexpr const char* MSG_FILE_NOT_FOUND = "File not found";
inline constexpr const char* CODE_PERMISSION_DENIED = "PERMISSION_DENIED";
inline constexpr const char* MSG_PERMISSION_DENIED = "Permission denied";
inline constexpr const char* CODE_OAUTH_TOKEN_NOT_FOUND = "OAUTH_TOKEN_NOT_FOUND";
inline constexpr const char* MSG_OAUTH_TOKEN_NOT_FOUND = "Oauth token not found";
inline constexpr const char* CODE_OAUTH_TOKEN_INVALID = "OAUTH_TOKEN_INVALID";
inline constexpr const char* MSG_OAUTH_TOKEN_INVALID = "Oauth token is invalid";
inline constexpr const char* CODE_SESSION_INVALID = "SESSION_INVALID";
inline constexpr const char* MSG_SESSION_INVALID = "Session is not valid";

}  // namespace tilvo::error_const
