#pragma once
// The signal, raised out of a record's processing pass, that the record is finished and must
// leave the monitor: the loop then deletes its row through the registry (delete_file), and the
// record leaves the watched set at the next drain. It carries no data.
#include <exception>

namespace tilvo::monitor {

class DiscardFileException : public std::exception {
public:
    const char* what() const noexcept override { return "DiscardFileException"; }
};

}  // namespace tilvo::monitor
