// The sinks of the log front end that need more than the C library: the size-capped log file,
// the syslog client (UDP or TCP) and the structured binary records (liblogsink/bsv.h). They plug
// into liblog through its sink-provider extension point and are driven by log2_ioctl:
//   20  open the log file (const char* name). A relative name goes below the directory set by
//       command 21, if any. Mode "w" (the default) truncates an existing file, "a" appends (see
//       the "file_mode" key of log2_init_imp). A name ending in ".pcap" opens a capture file that
//       receives the structured record of every line (one pcap frame each, link type 147) and no
//       text; in mode "a" an existing file that is not such a capture file is refused (-1).
//   21  set the log file directory (const char*); a relative directory is taken below the
//       directory that holds the executable. The directory and its parents are created.
//   22  set the maximum file size (const int64_t* bytes, at least 1024; default 2 MiB). Once the
//       file reaches it, only its newest half is kept, starting at a line boundary (a capture
//       file: whole frames, after its global header).
//   23  structured record UDP sink (const char* URL "udp://host[:port]", port 514 by default;
//       "udps://" scrambles the packets). Lines whose level word has LOG_NETREC or LOG_RECONLY are
//       sent as one datagram each; their strings are cut so that the packet fits a datagram.
//   24  configure the syslog sink (const char* URL "udp://host[:port]" or "tcp://host[:port]";
//       any scheme other than "tcp" means UDP). It connects on the first line written after
//       command 43 turned it on, and reconnects once when a send fails.
//   25  reopen the log file under its name in append mode (after a rotation moved it away);
//       0 when no file is open.
//   42, 43  the file and syslog sinks on or off.
// Sink failures never reach the caller of log2_printf; they are reported as the module's own
// diagnostics (log2_diag: standard error when DVDBGLOG is set or the "debug" key is "1").
#pragma once

#include <string>
#include <string_view>

// Installs the sinks into the log front end. Idempotent; log2_init_imp calls it. Returns 0, or -1
// when another provider is installed already. Call it from a thread that holds no log lock.
int log_sinks_install();

// `text` with the password of a URL ("scheme://user:password@host...") replaced by "***", for
// echoing configured URLs. Texts without one come back unchanged.
std::string log_mask_url_password(std::string_view text);
