// The key's store on Windows: the key text encrypted with DPAPI for the current user, in a
// file of the configuration folder. Only this user, logged on to this machine, can decrypt it.
#include <windows.h>
#include <dpapi.h>
#include <io.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "const/db_const.h"
#include "platform/files.h"
#include "platform/key_vault.h"
#include "util/path_text.h"

namespace tilvo::platform {

namespace dc = tilvo::db_const;
namespace fs = std::filesystem;

namespace {

std::string last_error_text(const char* what) {
    return std::string(what) + ": " + std::system_category().message(static_cast<int>(::GetLastError()));
}

class DpapiVault : public KeyVault {
public:
    explicit DpapiVault(fs::path file) : file_(std::move(file)) {}

    std::optional<std::string> lookup() override {
        std::error_code ec;
        if (!fs::exists(file_, ec)) return std::nullopt;
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        if (!in) throw VaultUnavailable("cannot read " + util::utf8_text(file_));
        std::string blob = ss.str();
        DATA_BLOB input{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
        DATA_BLOB output{};
        if (!::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
            throw VaultUnavailable(last_error_text("CryptUnprotectData"));
        }
        std::string text(reinterpret_cast<const char*>(output.pbData), output.cbData);
        ::SecureZeroMemory(output.pbData, output.cbData);
        ::LocalFree(output.pbData);
        return text;
    }

    void store(const std::string& secret) override {
        DATA_BLOB input{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
        DATA_BLOB output{};
        const std::wstring label(dc::SECRET_LABEL, dc::SECRET_LABEL + std::char_traits<char>::length(dc::SECRET_LABEL));
        if (!::CryptProtectData(&input, label.c_str(), nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
            throw VaultUnavailable(last_error_text("CryptProtectData"));
        }
        const std::string blob(reinterpret_cast<const char*>(output.pbData), output.cbData);
        ::LocalFree(output.pbData);
        // Written in full under a private name, then moved over the old one.
        fs::path tmp = file_;
        tmp += dc::VAULT_TEMP_SUFFIX;
        const int fd = create_private_file(tmp);
        if (fd < 0) throw VaultUnavailable("cannot create " + util::utf8_text(tmp));
        try {
            write_all(fd, blob);
            if (!sync_file(fd)) throw std::system_error(errno, std::generic_category(), "commit");
        } catch (const std::system_error& e) {
            ::_close(fd);
            ::DeleteFileW(tmp.c_str());
            throw VaultUnavailable(e.what());
        }
        ::_close(fd);
        if (!::MoveFileExW(tmp.c_str(), file_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            const std::string why = last_error_text("MoveFileExW");
            ::DeleteFileW(tmp.c_str());
            throw VaultUnavailable(why);
        }
    }

private:
    fs::path file_;
};

}  // namespace

std::unique_ptr<KeyVault> make_dpapi_vault(const fs::path& file) { return std::make_unique<DpapiVault>(file); }

std::unique_ptr<KeyVault> make_system_vault(const fs::path& config_dir) {
    return make_dpapi_vault(config_dir / dc::DPAPI_KEY_FNAME);
}

const char* const SYSTEM_VAULT_IN_USE = dc::MSG_KEY_DPAPI;

}  // namespace tilvo::platform
