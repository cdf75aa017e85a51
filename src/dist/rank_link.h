#pragma once

#include <list>
#include <string>

namespace trawler::dist {

// The ranks' one connection, over MPI: whole messages of bytes between
// ranks, and the setup broadcast. The rest of the distributed mode sees only
// this; no other file includes MPI. Rank 0 sends without waiting (post), so
// it never blocks on a rank that is itself blocked sending to it; the other
// ranks send to rank 0 and wait, as rank 0 keeps receiving.
class RankLink {
  public:
    RankLink(int* argc, char*** argv);  // joins the job
    ~RankLink();                        // leaves it, once every posted message is sent
    RankLink(const RankLink&) = delete;
    RankLink& operator=(const RankLink&) = delete;

    int rank() const { return rank_; }
    int size() const { return size_; }

    // Rank 0's bytes, to every rank.
    void broadcast(std::string& bytes);
    // Sends without waiting; the bytes are kept until sent.
    void post(int to, std::string bytes);
    // Sends and waits until the bytes are taken.
    void send(int to, const std::string& bytes);
    // A message waiting from any rank, if there is one.
    bool poll(int& from, std::string& bytes);
    // The next message from any rank, waiting for it.
    void receive(int& from, std::string& bytes);
    // Ends every rank of the job with status.
    [[noreturn]] void abort(int status);

  private:
    void settle();

    struct Posted;
    std::list<Posted> posted_;
    int rank_ = 0;
    int size_ = 1;
};

}  // namespace trawler::dist
