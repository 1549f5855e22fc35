// Parse time of the service's JSON reader over 1 MiB bodies of each costly shape that the
// endpoints accept (tests/support/json_shapes.h), medians of --rounds runs, CPU and wall time,
// against nlohmann's validating pass (json::accept, which builds no values) over the same text.
// One line per shape:
//   json_parse shape=<s> bytes=<n> cpu_ms=<x> wall_ms=<y> reference_cpu_ms=<z> ratio_to_reference=<r>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_shapes.h"
#include "util/json.h"

namespace {

double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    using namespace tilvo::test_support;
    for (JsonShape shape : ALL_JSON_SHAPES) {
        const std::string text = json_shape(shape, 1024 * 1024);
        std::vector<double> cpu, wall, ref;
        for (int r = 0; r < rounds; ++r) {
            // Alternating, so both see the same machine.
            const double c0 = cpu_seconds(), w0 = wall_seconds();
            auto parsed = tilvo::util::json_parse(text);
            cpu.push_back(cpu_seconds() - c0);
            wall.push_back(wall_seconds() - w0);
            if (parsed.is_null()) return 1;
            const double r0 = cpu_seconds();
            if (!nlohmann::json::accept(text)) return 1;
            ref.push_back(cpu_seconds() - r0);
        }
        const double c = median(cpu) * 1000, w = median(wall) * 1000, rf = median(ref) * 1000;
        std::printf("json_parse shape=%s bytes=%zu cpu_ms=%.2f wall_ms=%.2f reference_cpu_ms=%.2f "
                    "ratio_to_reference=%.2f\n",
                    json_shape_name(shape), text.size(), c, w, rf, rf > 0 ? c / rf : 0.0);
    }
    return 0;
}
