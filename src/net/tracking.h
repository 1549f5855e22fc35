#pragma once
// Device tracking: registers this device with the file server of every stored user.
//
// Runs on the engine's periodic task every DEVICE_TRACKING_FREQUENCY seconds and once on a
// one-shot timer INITIAL_DEVICE_TRACKING_DELAY seconds after start. Holds no state.
namespace tilvo::net {

class Tracking {
public:
    // One pass: makes sure a client exists in the cache for every stored user (a user whose
    // client cannot be made is logged and skipped), then posts the device record through every
    // cached client.
    void run();
};

}  // namespace tilvo::net
