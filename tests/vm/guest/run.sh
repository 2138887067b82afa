#!/bin/bash
# The guest's side of the VM suite, run by harness-run at every boot from the shared folder
# /mnt/h: each scenario file (scenarios/*.sh, in name order) is sourced in a shell of its own
# with lib.sh, and its function for this boot is called: first_boot on the first, after_reboot on
# the second. The machine reboots once when a scenario has an after_reboot, then powers off.
# Per scenario and boot, results/NAME.BOOT.log holds its output and results/NAME.BOOT.rc its
# status (0 passed, 77 skipped, anything else failed), and results/summary a line
# "NAME BOOT STATUS SECONDS".
set -u
h=/mnt/h
results=$h/results
mkdir -p "$results"
boot=$(($(cat "$results/boots" 2>/dev/null || echo 0) + 1))
echo "$boot" >"$results/boots"
sync

# Scenarios start on a settled machine; systemd's own wait is bounded.
timeout 120 systemctl is-system-running --wait >"$results/system.$boot" 2>&1
systemctl --failed --no-legend >>"$results/system.$boot" 2>&1
cut -d' ' -f1 /proc/uptime >"$results/uptime.$boot"

phase=first_boot
[ "$boot" = 1 ] || phase=after_reboot
reboot=0
for file in "$h"/scenarios/*.sh; do
  name=$(basename "$file" .sh)
  if grep -q '^after_reboot()' "$file"; then reboot=1; fi
  grep -q "^$phase()" "$file" || continue
  started=$(date +%s.%N)
  # Every scenario is bounded; its processes go with it when it overruns.
  timeout -k 5 "${VM_SCENARIO_TIMEOUT:-180}" bash -c \
    'set -euo pipefail; source "$1"; source "$2"; cd /tmp; "$3"' \
    run "$h/lib.sh" "$file" "$phase" >"$results/$name.$boot.log" 2>&1
  rc=$?
  ended=$(date +%s.%N)
  echo "$rc" >"$results/$name.$boot.rc"
  echo "$name $boot $rc $(echo "$started $ended" | awk '{printf "%.1f", $2 - $1}')" >>"$results/summary"
  sync
done

# What the daemon said, for a failure's record.
journalctl -b -u veskd --no-pager >"$results/veskd-journal.$boot" 2>&1 || true
sync
if [ "$boot" = 1 ] && [ "$reboot" = 1 ]; then
  # When the reboot was asked for (the clock is the host's), for the length of the shutdown.
  date +%s.%N >"$results/reboot-asked"
  sync
  systemctl --no-block reboot
else
  systemctl --no-block poweroff
fi
