/*
 * Carries byte strings between ranks as single MPI messages and owns the MPI session from init to
 * finalize. Posted messages stay in posted_ until MPI is done with them; each later post, poll or
 * receive first clears out those that finished. An incoming message is probed for its size before
 * it is received, so no length has to be sent ahead of it.
 */
#include "dist/rank_link.h"

#include <mpi.h>

#include <climits>
#include <stdexcept>

namespace trawler::dist {

namespace {

constexpr int kTag = 7;

void check(int code, const char* what) {
    if (code != MPI_SUCCESS) throw std::runtime_error(std::string("MPI: ") + what + " failed");
}

}  // namespace

// A send in flight. MPI reads bytes by address until the request completes, so these live in a
// std::list, whose nodes never move.
struct RankLink::Posted {
    std::string bytes;
    MPI_Request request = MPI_REQUEST_NULL;
};

RankLink::RankLink(int* argc, char*** argv) {
    int provided = 0;
    check(MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided), "init");
    // MPI's default handler ends the job on an error; with this one calls return a code, which
    // check turns into an exception.
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

RankLink::~RankLink() {
    // MPI may still be reading these buffers, and finalize needs every send completed first.
    for (Posted& message : posted_) MPI_Wait(&message.request, MPI_STATUS_IGNORE);
    posted_.clear();
    MPI_Finalize();
}

void RankLink::broadcast(std::string& bytes) {
    unsigned long long size = bytes.size();
    // Collective, so every rank must call this; the size goes first because the others need it to
    // make room.
    check(MPI_Bcast(&size, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD), "broadcast");
    bytes.resize(size);
    if (size > INT_MAX) throw std::length_error("setup too large to broadcast");
    check(MPI_Bcast(bytes.data(), static_cast<int>(size), MPI_BYTE, 0, MPI_COMM_WORLD),
          "broadcast");
}

void RankLink::settle() {
    for (auto at = posted_.begin(); at != posted_.end();) {
        int done = 0;
        check(MPI_Test(&at->request, &done, MPI_STATUS_IGNORE), "send");
        at = done != 0 ? posted_.erase(at) : std::next(at);
    }
}

void RankLink::post(int to, std::string bytes) {
    settle();
    if (bytes.size() > INT_MAX) throw std::length_error("message too large");
    Posted& message = posted_.emplace_back();
    message.bytes = std::move(bytes);
    check(MPI_Isend(message.bytes.data(), static_cast<int>(message.bytes.size()), MPI_BYTE, to,
                    kTag, MPI_COMM_WORLD, &message.request),
          "send");
}

void RankLink::send(int to, const std::string& bytes) {
    if (bytes.size() > INT_MAX) throw std::length_error("message too large");
    check(
        MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, to, kTag, MPI_COMM_WORLD),
        "send");
}

namespace {

// Receives from the probed rank, not from any: MPI keeps one sender's messages in order, so this
// gets the very message whose size was counted.
void take(const MPI_Status& status, int& from, std::string& bytes) {
    int count = 0;
    MPI_Get_count(&status, MPI_BYTE, &count);
    bytes.resize(static_cast<std::size_t>(count));
    from = status.MPI_SOURCE;
    MPI_Status got;
    check(MPI_Recv(bytes.data(), count, MPI_BYTE, from, kTag, MPI_COMM_WORLD, &got), "receive");
}

}  // namespace

bool RankLink::poll(int& from, std::string& bytes) {
    settle();
    int waiting = 0;
    MPI_Status status;
    check(MPI_Iprobe(MPI_ANY_SOURCE, kTag, MPI_COMM_WORLD, &waiting, &status), "probe");
    if (waiting == 0) return false;
    take(status, from, bytes);
    return true;
}

void RankLink::receive(int& from, std::string& bytes) {
    settle();
    MPI_Status status;
    check(MPI_Probe(MPI_ANY_SOURCE, kTag, MPI_COMM_WORLD, &status), "probe");
    take(status, from, bytes);
}

void RankLink::abort(int status) {
    MPI_Abort(MPI_COMM_WORLD, status);
    throw std::runtime_error("MPI: abort returned");
}

}  // namespace trawler::dist
