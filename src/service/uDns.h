// A small DNS client: one recursive MX or A query to one given server, with a
// timeout. Used by the outbound gateway and by the console's DNS test.
//
// The query is built and sent by the system resolver library (res_nmkquery +
// res_nsend on a private resolver state that knows only the given server), so
// a reply whose id or question does not match is ignored like silence. The
// response code is checked here: a reply with a non-zero code, no reply in
// time, or a reply that cannot be parsed is a failed query; a reply with code
// 0 and no record of the asked type (NODATA) is a successful query that
// yields nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::dns {

enum class TQueryType { A = 1, MX = 15, AAAA = 28 };

enum class TSection { Answer = 1, Authority = 2, Additional = 3 };

// One resource record of a reply, from any section.
struct TRecord {
  TSection section = TSection::Answer;
  int type = 0;         // 1 = A, 15 = MX, 5 = CNAME, 2 = NS, ...
  std::string name;     // owner name, no trailing dot
  std::uint32_t ttl = 0;
  int preference = 0;   // MX only
  std::string data;     // A: dotted address; AAAA: IPv6 text; MX, CNAME, NS, PTR: the host name; else empty
};

struct TMxHost {
  std::string host;
  int preference = 0;
};

struct TResult {
  bool ok = false;       // a matching reply with response code 0 arrived in time
  int rcode = -1;        // the reply's response code (-1: no usable reply)
  std::string error;     // why the query failed, for logs and the console
  std::vector<TRecord> records;  // every record of the three sections, in order

  // The answer section's MX records as received (query type MX).
  std::vector<TMxHost> Exchangers() const;
  // The answer section's A (or AAAA) addresses as received (query type A or AAAA).
  std::vector<std::string> Addresses() const;
};

// Sends one recursive query for `name` to the IPv4 server `server` on `port`
// and waits at most `timeoutSeconds` (at least 1) for the reply.
TResult Query(const std::string& server, const std::string& name, TQueryType type, int timeoutSeconds,
              int port = 53);

// Reads a reply to the query with id `queryId` (what Query does with what
// arrives; `server` only names the sender in error texts). Never reads past
// `length` bytes.
TResult ParseReply(const unsigned char* reply, int length, std::uint16_t queryId, const std::string& server);

// True for a dotted IPv4 address such as "192.0.2.1".
bool IsIPv4Address(const std::string& text);
// True for an IPv6 address in text form such as "::1".
bool IsIPv6Address(const std::string& text);

}  // namespace qv::dns
