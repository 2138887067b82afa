// Networking of veskd: named bridge networks with one /24 each taken from 10.20.0.0/16, their
// records under /var/lib/vesk/networks, address allocation with the shared hosts files, the
// packet-filter rules and port forwards, and one DNS server per network. The network-files lock
// (held by a NetFilesReader or NetFilesWriter), the hosts lock (package hosts) and the DNS server
// registry lock are the process-wide locks; the first two are never held together.
#pragma once

#include "network/dns_servers.h"  // StopDNS
#include "network/ipam.h"         // IPAM, NewIPAM, AllocateIP, ReleaseIP
#include "network/iptables.h"     // InitVeskNat, AddPortForward, RemovePortForward, IsPortFree
#include "network/manager.h"      // NetManager, NewNetworkManager, ErrNetworkNotFound
#include "network/net.h"          // Net, ContainerNetInfo and the file format
#include "network/net_files.h"    // NetFilesReader, NetFilesWriter
#include "network/sync.h"         // SyncAllHosts
