#pragma once
// Host identity and user agent texts; limits of the JSON reader and writer.

namespace tilvo::util_const {

inline constexpr const char* _SHORT_APP_NAME = "KTZ";
inline constexpr const char* REVISION_M = "M";  // stripped from both ends of the build text
inline constexpr const char* MAC = "Mac";
inline constexpr const char* WINDOWS = "Windows";
inline constexpr const char* LINUX = "Linux";
inline constexpr const char* PRODUCT_CATEGORY = "Tilvo";
inline constexpr const char* VENDOR_MODEL = "";
inline constexpr const char* BITS_64 = "64bit";
inline constexpr const char* BITS_32 = "32bit";
inline constexpr const char* DEFAULT_LOCALE = "en_ZZ";

inline constexpr const char* USER_AGENT_FORMAT = "Pelnor/%s (%s; %s; %s; %s; %s; %s; %s)";
inline constexpr const char* MSG_USER_AGENT = "User-Agent: %s";
inline constexpr const char* CLIENT_REVISION_FORMAT = "Pelnor-Client-Revision: {}/{}";
inline constexpr const char* OS_WINDOWS_FORMAT = "Windows %s";
inline constexpr const char* OS_MAC_FORMAT = "Mac OS X %s";
inline constexpr const char* OS_OTHER_FORMAT = "%s %s";

// Where a desktop program reads its locale, in order; the part before "." or "@" counts.
inline constexpr const char* LOCALE_ENV_VARS[] = {"LC_ALL", "LC_CTYPE", "LANG"};
inline constexpr const char* LOCALE_C = "C";
inline constexpr const char* LOCALE_POSIX = "POSIX";

// Containers nested deeper than this in outside JSON are refused, and the writer refuses them too.
inline constexpr int MAX_JSON_DEPTH = 64;
inline constexpr const char* ERR_JSON_TOO_DEEP = "JSON nested deeper than {0} levels";

// A one-shot timer whose function threw: {0} is the failure's description.
inline constexpr const char* MSG_TIMER_FAILED = "Exception in timer: {0}";

}  // namespace tilvo::util_const
