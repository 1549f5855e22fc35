#include "db/sqlite.h"
#include "util/path_text.h"

#include <sqlite3.h>

#include <charconv>
#include <memory>

namespace tilvo::db {

bool is_empty(const Value& v) {
    struct Visitor {
        bool operator()(std::nullptr_t) const { return true; }
        bool operator()(std::int64_t i) const { return i == 0; }
        bool operator()(double d) const { return d == 0.0; }
        bool operator()(const std::string& s) const { return s.empty(); }
        bool operator()(const Blob& b) const { return b.bytes.empty(); }
    };
    return std::visit(Visitor{}, v);
}

std::string as_text(const Value& v) {
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return {}; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const {
            char buf[64];
            auto res = std::to_chars(buf, buf + sizeof buf, d);
            return std::string(buf, res.ptr);
        }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Blob& b) const { return b.bytes; }
    };
    return std::visit(Visitor{}, v);
}

std::int64_t as_int(const Value& v) {
    struct Visitor {
        std::int64_t operator()(std::nullptr_t) const { return 0; }
        std::int64_t operator()(std::int64_t i) const { return i; }
        std::int64_t operator()(double d) const { return static_cast<std::int64_t>(d); }
        std::int64_t operator()(const std::string& s) const {
            std::int64_t out = 0;
            std::from_chars(s.data(), s.data() + s.size(), out);
            return out;
        }
        std::int64_t operator()(const Blob&) const { return 0; }
    };
    return std::visit(Visitor{}, v);
}

bool is_operational(int code) {
    switch (code & 0xff) {
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            return true;
        default:
            return false;
    }
}

void throw_error(int code, const std::string& what) {
    if (is_operational(code)) throw OperationalError(code, what);
    throw DbError(code, what);
}

namespace {

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

}  // namespace

Connection::Connection(const std::filesystem::path& path, int busy_timeout_ms) : path_(path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    // SQLite takes UTF-8 names on every system.
    const std::u8string name = path.u8string();
    int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw_error(rc, "cannot open " + util::utf8_text(path) + ": " + msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::fail(int code, std::string_view doing) const {
    std::string msg = sqlite3_errmsg(db_);
    throw_error(code, msg + " (" + std::string(doing) + ")");
}

void Connection::exec_script(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw_error(rc, msg);
    }
}

namespace {

void bind_all(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& params) {
    int expected = sqlite3_bind_parameter_count(st);
    if (expected != static_cast<int>(params.size())) {
        throw DbError(SQLITE_RANGE, "statement takes " + std::to_string(expected) + " parameters, " +
                                        std::to_string(params.size()) + " given");
    }
    for (int i = 0; i < expected; ++i) {
        const Value& v = params[static_cast<std::size_t>(i)];
        int idx = i + 1;
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(v)) {
            rc = sqlite3_bind_null(st, idx);
        } else if (auto* n = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(st, idx, *n);
        } else if (auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(st, idx, *d);
        } else if (auto* s = std::get_if<std::string>(&v)) {
            rc = sqlite3_bind_text64(st, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            const auto& b = std::get<Blob>(v);
            rc = sqlite3_bind_blob64(st, idx, b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) throw_error(rc, sqlite3_errmsg(db));
    }
}

Value column_value(sqlite3_stmt* st, int col) {
    switch (sqlite3_column_type(st, col)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(st, col));
        case SQLITE_FLOAT:
            return sqlite3_column_double(st, col);
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
            int n = sqlite3_column_bytes(st, col);
            return std::string(p ? p : "", static_cast<std::size_t>(n));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
            int n = sqlite3_column_bytes(st, col);
            return Blob{std::string(p ? p : "", static_cast<std::size_t>(n))};
        }
        default:
            return nullptr;
    }
}

}  // namespace

std::vector<Row> Connection::query(const std::string& sql, const std::vector<Value>& params) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    Stmt st(raw);
    if (rc != SQLITE_OK) fail(sqlite3_extended_errcode(db_), sql);
    if (!st) return {};  // empty statement text
    bind_all(db_, st.get(), params);
    std::vector<Row> rows;
    const int ncols = sqlite3_column_count(st.get());
    while (true) {
        rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) fail(sqlite3_extended_errcode(db_), sql);
        Row row;
        row.reserve(static_cast<std::size_t>(ncols));
        for (int c = 0; c < ncols; ++c) row.push_back(column_value(st.get(), c));
        rows.push_back(std::move(row));
    }
    return rows;
}

void Connection::execute(const std::string& sql, const std::vector<Value>& params) { query(sql, params); }

int Connection::changes() const { return sqlite3_changes(db_); }

}  // namespace tilvo::db
