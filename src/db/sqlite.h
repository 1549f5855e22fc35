#pragma once
// A small RAII layer over the SQLite C API: one connection, positional parameters, whole
// result sets, scripts, and errors as exceptions that keep SQLite's result code.
#include "log/log.h"
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace tilvo::db {

// Bytes that SQLite keeps as a blob (the text alternative of Value is stored as text).
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};

// One value in SQLite's storage classes: null, integer, real, text, blob.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;

// Null, the empty text or blob, and zero count as empty.
bool is_empty(const Value& v);
// Text form of a text or blob value; null gives "", numbers their decimal text.
std::string as_text(const Value& v);
// Integer form of an integer or real value; text is parsed, null and blobs give 0.
std::int64_t as_int(const Value& v);

// A failure reported by SQLite. `code()` is the extended result code.
class DbError : public std::runtime_error, public log::Traced {
public:
    DbError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }
    int primary_code() const { return code_ & 0xff; }

private:
    int code_;
};

// Failures of SQLite's general operational kind: busy or locked, read-only, full, I/O error,
// cannot open, errors in the SQL text and the like. Damaged files, files that are not a
// database and constraint failures are plain DbError.
class OperationalError : public DbError {
public:
    using DbError::DbError;
};

bool is_operational(int code);
// Throws OperationalError or DbError for a result code other than OK, ROW and DONE.
[[noreturn]] void throw_error(int code, const std::string& what);

class Connection {
public:
    // Opens (and creates when missing) the database file, read-write, usable from any thread
    // (serialised mode), in autocommit mode. Throws DbError.
    explicit Connection(const std::filesystem::path& path, int busy_timeout_ms);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs every statement of a script in turn; no parameters, results dropped.
    void exec_script(const std::string& sql);
    // Runs one statement with positional parameters and returns every row it gives.
    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params = {});
    // Runs one statement with positional parameters; rows are dropped.
    void execute(const std::string& sql, const std::vector<Value>& params = {});
    // Number of rows changed by the last insert, update or delete.
    int changes() const;

    sqlite3* handle() const { return db_; }
    const std::filesystem::path& path() const { return path_; }

private:
    [[noreturn]] void fail(int code, std::string_view doing) const;

    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
};

}  // namespace tilvo::db
