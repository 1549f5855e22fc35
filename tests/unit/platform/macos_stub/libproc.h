#pragma once
// Stand-in for the macOS per-process information calls, declaring only what os_mac.cpp
// uses, so that it builds on other systems. The test suite defines the three calls over a
// scripted table of processes. Names and meanings follow the macOS calls; the structures
// carry only the fields that the code reads, and the numbers are this stub's own.
#include <cstdint>
#include <sys/types.h>

#define PROC_PIDLISTFDS 1
#define PROC_PIDFDVNODEPATHINFO 2
#define PROX_FDTYPE_VNODE 1
#define PROX_FDTYPE_SOCKET 2
#define PROX_FDTYPE_PIPE 6

// One entry of a process's descriptor list.
struct proc_fdinfo {
    int32_t proc_fd;
    uint32_t proc_fdtype;
};

// The path of a file descriptor's vnode.
struct vnode_info_path {
    char vip_path[1024];
};
struct vnode_fdinfowithpath {
    struct vnode_info_path pvip;
};

#define PROC_PIDLISTFD_SIZE (sizeof(struct proc_fdinfo))
#define PROC_PIDFDVNODEPATHINFO_SIZE (sizeof(struct vnode_fdinfowithpath))

extern "C" {
// Fills `buffer` (`buffersize` bytes) with process ids; returns how many, or -1 (errno set).
// With a null buffer: an estimate of how many there are.
int proc_listallpids(void* buffer, int buffersize);
// PROC_PIDLISTFDS: fills `buffer` with proc_fdinfo entries; returns the bytes filled, 0 on
// a failure (errno set). With a null buffer: an estimate of the bytes needed.
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);
// PROC_PIDFDVNODEPATHINFO: fills a vnode_fdinfowithpath; returns the bytes filled, 0 on a
// failure (errno set).
int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize);
}
