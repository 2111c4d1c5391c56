// The YP of the soak's index traffic that needs more than a fixed answer: it
// answers by path, so that every URL is known by its form.
//   /slow/<ms>/good/<n>/index.txt  the list after a pause of <ms>
//   /slow/<ms>/gone/<n>/index.txt  404 after a pause of <ms>
//   /group/<n>/index.txt    the list after a pause; asked for by several
//                           clients at once, it must be downloaded once only
//   /group/<n>/gone/index.txt  the same with 404
//   /good/<n>/index.txt     the list at once
//   /gone/<n>/index.txt     404
//   /huge/index.txt         a list past the proxy's 64 MiB cap (to the close)
//   /huge/declared/index.txt  the same with its Content-Length
//   /endless/index.txt      header lines without end
// A second download of a group URL goes to the problem list.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace soak {

class SoakYp {
public:
    explicit SoakYp(std::string list);
    ~SoakYp();

    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path) const;
    const std::string& list() const { return list_; }
    int groupDownloads() const { return groupDownloads_.load(); }
    int problemCount() const { return problemCount_.load(); }
    std::vector<std::string> problems() const;

private:
    void serve(fake::Connection& connection);
    void problem(const std::string& text);

    const std::string list_;
    mutable std::mutex mutex_;
    std::set<std::string> groupsServed_;  // guarded by mutex_
    std::vector<std::string> problems_;   // guarded by mutex_
    std::atomic<int> problemCount_{0};
    std::atomic<int> groupDownloads_{0};
    fake::Server server_;  // last: its handlers use the members above
};

}  // namespace soak
