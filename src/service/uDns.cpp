/*
 * Sends one DNS query to one IPv4 server and turns the reply into records. Query checks its
 * inputs, gives a private resolver state only that server, builds and sends the query, then hands
 * the raw reply and the query's id to ParseReply. ParseReply checks the header and walks the
 * answer, authority and additional sections into TRecords. TResolver closes the resolver state on
 * every return made after it was opened, and the TResult filters pick answer-section MX hosts or
 * addresses out of the records.
 */
#include "service/uDns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qv::dns {

namespace {

// A DNS message over TCP carries a 16-bit length, so no reply can exceed this buffer; it is
// allocated on the heap per query.
constexpr int kAnswerBytes = 65536;

// Drops one trailing dot but leaves the root name "." alone: "mx.example.org." becomes
// "mx.example.org".
std::string StripDot(const char* name) {
  std::string s(name);
  if (s.size() > 1 && s.back() == '.') s.pop_back();
  return s;
}

// The private resolver state, closed when it goes.
struct TResolver {
  // Zeroed by the constructor so res_ninit starts from a clean state; open is set only after
  // res_ninit succeeds, so the destructor closes only an initialised state.
  struct __res_state st;
  bool open = false;
  TResolver() { std::memset(&st, 0, sizeof st); }
  ~TResolver() {
    if (open) res_nclose(&st);
  }
};

}  // namespace

bool IsIPv6Address(const std::string& text) {
  in6_addr a{};
  return text.find(':') != std::string::npos && inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool IsIPv4Address(const std::string& text) {
  if (text.empty() || text.size() > 15) return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = i;
    int value = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      value = value * 10 + (text[j] - '0');
      ++j;
    }
    if (j == i || j - i > 3 || value > 255) return false;
    ++parts;
    if (j == text.size()) break;
    if (text[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// Answer-section records only, in received order, with no sorting by preference.
std::vector<TMxHost> TResult::Exchangers() const {
  std::vector<TMxHost> out;
  for (const TRecord& r : records)
    if (r.section == TSection::Answer && r.type == ns_t_mx) out.push_back({r.data, r.preference});
  return out;
}

std::vector<std::string> TResult::Addresses() const {
  std::vector<std::string> out;
  for (const TRecord& r : records)
    if (r.section == TSection::Answer && (r.type == ns_t_a || r.type == ns_t_aaaa)) out.push_back(r.data);
  return out;
}

TResult Query(const std::string& server, const std::string& name, TQueryType type, int timeoutSeconds, int port) {
  TResult result;
  in_addr addr{};
  if (server.empty() || inet_pton(AF_INET, server.c_str(), &addr) != 1) {
    result.error = "invalid DNS server address \"" + server + "\"";
    return result;
  }
  if (name.empty() || name.size() > 253) {
    result.error = "invalid name";
    return result;
  }

  auto res = std::make_unique<TResolver>();
  if (res_ninit(&res->st) != 0) {
    result.error = "resolver initialisation failed";
    return result;
  }
  res->open = true;
  struct __res_state& st = res->st;
  // Only the given server, one try, the whole timeout for it; no search list.
  st.nscount = 1;
  std::memset(&st.nsaddr_list[0], 0, sizeof st.nsaddr_list[0]);
  st.nsaddr_list[0].sin_family = AF_INET;
  st.nsaddr_list[0].sin_port = htons(static_cast<std::uint16_t>(port));
  st.nsaddr_list[0].sin_addr = addr;
  st.retry = 1;
  st.retrans = timeoutSeconds < 1 ? 1 : timeoutSeconds;
  // Replacing the options drops any search-list flags from the system configuration and keeps
  // recursion desired.
  st.options = RES_INIT | RES_RECURSE;
  st.ndots = 1;
  // Hand back replies with a failure code (SERVFAIL, REFUSED) instead of
  // moving on to another server, so their code can be reported.
  st.pfcode = RES_PRF_REPLY;

  unsigned char query[NS_PACKETSZ];
  int qlen = res_nmkquery(&st, ns_o_query, name.c_str(), ns_c_in, static_cast<int>(type), nullptr, 0, nullptr,
                          query, sizeof query);
  if (qlen <= 0) {
    result.error = "cannot build a query for \"" + name + "\"";
    return result;
  }

  auto answer = std::make_unique<unsigned char[]>(kAnswerBytes);
  // Cleared first so a failure that sets no errno is reported as a timeout, the same as ETIMEDOUT.
  errno = 0;
  int alen = res_nsend(&st, query, qlen, answer.get(), kAnswerBytes);
  if (alen <= 0) {
    result.error = errno == ETIMEDOUT || errno == 0 ? "no reply from " + server + " within " +
                                                          std::to_string(st.retrans) + " s"
                                                    : "no usable reply from " + server + ": " + std::strerror(errno);
    return result;
  }

  // ns_get16 on the query's first two bytes reads its id, which the reply must carry.
  return ParseReply(answer.get(), alen, ns_get16(query), server);
}

TResult ParseReply(const unsigned char* reply, int length, std::uint16_t queryId, const std::string& server) {
  TResult result;
  ns_msg msg;
  if (ns_initparse(reply, length, &msg) != 0) {
    result.error = "malformed reply from " + server;
    return result;
  }
  result.rcode = ns_msg_getflag(msg, ns_f_rcode);
  if (!ns_msg_getflag(msg, ns_f_qr) || ns_msg_id(msg) != queryId) {
    result.rcode = -1;
    result.error = "reply does not match the query";
    return result;
  }
  if (result.rcode != ns_r_noerror) {
    result.error = "response code " + std::to_string(result.rcode) + " from " + server;
    return result;
  }

  char host[NS_MAXDNAME];
  const ns_sect sections[] = {ns_s_an, ns_s_ns, ns_s_ar};
  const TSection ours[] = {TSection::Answer, TSection::Authority, TSection::Additional};
  for (int k = 0; k < 3; ++k) {
    int count = ns_msg_count(msg, sections[k]);
    for (int i = 0; i < count; ++i) {
      ns_rr rr;
      // One unreadable record discards every record read so far and fails the whole reply.
      if (ns_parserr(&msg, sections[k], i, &rr) != 0) {
        result.records.clear();
        result.rcode = -1;
        result.error = "malformed reply from " + server;
        return result;
      }
      TRecord r;
      r.section = ours[k];
      r.type = ns_rr_type(rr);
      r.name = StripDot(ns_rr_name(rr));
      r.ttl = ns_rr_ttl(rr);
      const unsigned char* rdata = ns_rr_rdata(rr);
      const int rdlen = ns_rr_rdlen(rr);
      // Addresses are converted only at the exact lengths 4 and 16; other types, or other lengths,
      // keep empty data.
      if (r.type == ns_t_a && rdlen == 4) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, rdata, text, sizeof text);
        r.data = text;
      } else if (r.type == ns_t_aaaa && rdlen == 16) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, rdata, text, sizeof text);
        r.data = text;
      } else if (r.type == ns_t_mx && rdlen >= 3) {
        r.preference = ns_get16(rdata);
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 2, host, sizeof host) < 0) continue;
        r.data = StripDot(host);
      } else if (r.type == ns_t_cname || r.type == ns_t_ns || r.type == ns_t_ptr) {
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata, host, sizeof host) < 0) continue;
        r.data = StripDot(host);
      }
      result.records.push_back(std::move(r));
    }
  }
  result.ok = true;
  return result;
}

}  // namespace qv::dns
