#include "net/tracking.h"

#include "api/api.h"
#include "const/client_const.h"
#include "const/net_const.h"
#include "db/db.h"
#include "log/log.h"

namespace tilvo::net {

void Tracking::run() {
    for (const db::UserRow& row : db::get_all_cfs_user_identities()) {
        try {
            api::get_pelnor_obj(row.username, row.fs_url);
        } catch (const std::exception& e) {
            log::exception(log::pct(net_const::MSG_TRACKING_ERROR, {e.what()}), client_const::CTX_TRACKING);
        }
    }
    api::post_device_tracking_info();
}

}  // namespace tilvo::net
