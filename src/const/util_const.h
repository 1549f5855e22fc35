#pragma once
// Host identity and user agent texts; limits of the JSON reader and writer.

#include <cstddef>

namespace tilvo::util_const {

inline constexpr const char* _SHORT_APP_NAME = "KTZ";
inline constexpr const char* REVISION_M = "M";  // stripped from both ends of the build text
inline constexpr const char* MAC = "Mac";
inline constexpr const char* WINDOWS = "Windows";
inline constexpr const char* LINUX = "Linux";
inline constexpr const char* ERR_RANDOM_SOURCE = "random source failed";
inline constexpr const char* PRODUCT_CATEGORY = "Tilvo";
inline constexpr const char* VENDOR_MODEL = "";
inline constexpr const char* BITS_64 = "64bit";
inline constexpr const char* BITS_32 = "32bit";
inline constexpr const char* DEFAULT_LOCALE = "en_ZZ";
// What the service manager is told once the listener is bound.
inline constexpr const char* NOTIFY_READY = "READY=1";

inline constexpr const char* USER_AGENT_FORMAT = "Pelnor/%s (%s; %s; %s; %s; %s; %s; %s)";
inline constexpr const char* MSG_USER_AGENT = "User-Agent: %s";
inline constexpr const char* CLIENT_REVISION_FORMAT = "Pelnor-Client-Revision: {}/{}";
inline constexpr const char* OS_WINDOWS_FORMAT = "Windows %s";
inline constexpr const char* OS_MAC_FORMAT = "Mac OS X %s";
inline constexpr const char* OS_OTHER_FORMAT = "%s %s";

// Short release names of Windows by version (major, minor, first build), client and server
// releases apart; the last row a version reaches names it.
struct WindowsRelease {
    unsigned major;
    unsigned minor;
    unsigned min_build;
    const char* name;
};
inline constexpr WindowsRelease WINDOWS_CLIENT_RELEASES[] = {
    {5, 0, 0, "2000"}, {5, 1, 0, "XP"}, {5, 2, 0, "XP"},  // 5.2: the 64-bit XP
    {6, 0, 0, "Vista"}, {6, 1, 0, "7"}, {6, 2, 0, "8"}, {6, 3, 0, "8.1"},
    {10, 0, 0, "10"},  {10, 0, 22000, "11"},
};
inline constexpr WindowsRelease WINDOWS_SERVER_RELEASES[] = {
    {5, 2, 0, "2003Server"},     {6, 0, 0, "2008Server"},        {6, 1, 0, "2008ServerR2"},
    {6, 2, 0, "2012Server"},     {6, 3, 0, "2012ServerR2"},      {10, 0, 0, "2016Server"},
    {10, 0, 17763, "2019Server"}, {10, 0, 20348, "2022Server"},
};
inline constexpr const char* WINDOWS_SERVICE_PACK_PREFIX = "Service Pack ";
inline constexpr const char* WINDOWS_SERVICE_PACK_SHORT = "SP";
// The system name of the host description on Windows.
inline constexpr const char* WINDOWS_SYSTEM_NAME = "Windows";
// Joins the language and territory codes of the Windows locale.
inline constexpr const char* WINDOWS_LOCALE_SEPARATOR = "_";

// Where a desktop program reads its locale, in order; the part before "." or "@" counts.
inline constexpr const char* LOCALE_ENV_VARS[] = {"LC_ALL", "LC_CTYPE", "LANG"};
inline constexpr const char* LOCALE_C = "C";
inline constexpr const char* LOCALE_POSIX = "POSIX";

// Containers nested deeper than this in outside JSON are refused, and the writer refuses them too.
inline constexpr int MAX_JSON_DEPTH = 64;
inline constexpr const char* ERR_JSON_TOO_DEEP = "JSON nested deeper than {0} levels";
// Stands for each byte of a text that is not well-formed UTF-8 (U+FFFD), in JSON and in events.
inline constexpr unsigned REPLACEMENT_CODE_POINT = 0xFFFD;
inline constexpr const char* REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Members of one object in outside JSON: more are refused, so that building the object (which
// keeps its members in order and finds a key by searching them) stays linear in the text.
inline constexpr int MAX_JSON_MEMBERS = 1000;
inline constexpr const char* ERR_JSON_TOO_MANY_MEMBERS = "JSON object with more than {0} members";

// A one-shot timer whose function threw: {0} is the failure's description.
inline constexpr const char* MSG_TIMER_FAILED = "Exception in timer: {0}";

// Block size of a text arena (util/text_arena.h): many entries per block, and a block well
// below the allocator's threshold for a mapping of its own.
inline constexpr std::size_t TEXT_ARENA_BLOCK_BYTES = 16 * 1024;

}  // namespace tilvo::util_const
