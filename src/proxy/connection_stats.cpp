/*
 * Keeps the counters as separate atomics, so a snapshot loads each one on its own and may catch
 * one moved while another has not yet. A ConnectionActivity calls connectionStarted when it is
 * built, moveTo on each set, and connectionEnded with its last activity when it is destroyed.
 */
#include "proxy/connection_stats.h"

ConnectionStats connectionStats;

namespace {
size_t slot(Activity activity) { return static_cast<size_t>(activity); }
}  // namespace

void ConnectionStats::connectionStarted() {
    now_[slot(Activity::kWaitingForHead)].fetch_add(1);
    uint32_t inService = inService_.fetch_add(1) + 1;
    uint32_t most = mostAtOnce_.load();
    // A failed compare reloads `most`, and the loop ends once `most` is at least inService,
    // whichever thread stored it.
    while (inService > most && !mostAtOnce_.compare_exchange_weak(most, inService)) {
    }
}

void ConnectionStats::moveTo(Activity from, Activity to) {
    if (from == to) return;
    // The new slot is raised before the old one is lowered, so a snapshot in between counts the
    // connection twice rather than in neither.
    now_[slot(to)].fetch_add(1);
    now_[slot(from)].fetch_sub(1);
    // Each move into kTunnelling adds one to the total of tunnels.
    if (to == Activity::kTunnelling) tunnels_.fetch_add(1);
}

void ConnectionStats::connectionEnded(Activity last) {
    now_[slot(last)].fetch_sub(1);
    inService_.fetch_sub(1);
    served_.fetch_add(1);
}

ConnectionCounts ConnectionStats::snapshot() const {
    ConnectionCounts counts;
    for (size_t i = 0; i < now_.size(); ++i) counts.now[i] = now_[i].load();
    counts.inServiceNow = inService_.load();
    counts.mostAtOnce = mostAtOnce_.load();
    counts.servedSinceStart = served_.load();
    counts.tunnelsSinceStart = tunnels_.load();
    return counts;
}

ConnectionActivity::ConnectionActivity(ConnectionStats& stats) : stats_(stats) { stats_.connectionStarted(); }

ConnectionActivity::~ConnectionActivity() { stats_.connectionEnded(current_); }

void ConnectionActivity::set(Activity activity) {
    stats_.moveTo(current_, activity);
    current_ = activity;
}
