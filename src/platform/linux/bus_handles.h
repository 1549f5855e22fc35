#pragma once
// Owning handles of sd-bus connections and messages: a connection is flushed and closed, a
// message unreferenced, on every way out.
#include <systemd/sd-bus.h>

#include <memory>

namespace tilvo::platform {

struct BusClose {
    void operator()(sd_bus* b) const { sd_bus_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

}  // namespace tilvo::platform
