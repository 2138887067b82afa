// The start-up half of the RESTART policy: at `veskd up`, after the start-up clean-up, every
// container remembered under /var/lib/vesk/restart (policy `always` or `unless-stopped`, not
// stopped by a user) is looked at. One still running (the daemon alone stopped) is watched
// again through a pidfd, and its end follows the policy as under its first supervision; for one
// that is gone (a reboot, or it ended while no daemon ran) its project is started again.
// Every running container whose record names a HEALTHCHECK gets its checker again (health.h),
// for as long as its init runs.
#pragma once

namespace vesk::container {

/// Watches or starts again every remembered container, and takes up the health checks of the
/// running ones; returns at once.
void ResumeRestarts();

}  // namespace vesk::container
