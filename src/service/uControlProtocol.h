// The control channel between the console and the service: the console
// connects to 127.0.0.1:6721 and sends commands, each one 32-bit signed
// integer in little-endian byte order (4 bytes, no framing, no greeting); the
// service answers a known command with one 32-bit little-endian integer and
// an unknown one with nothing. Header-only: the service and the console both
// include it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::control {

inline constexpr const char* kAddress = "127.0.0.1";
inline constexpr int kPort = 6721;
inline constexpr std::size_t kFrameSize = 4;

// The three switchable components, in command order.
enum class TTarget : std::int32_t { Smtp = 0, Pop3 = 1, Gateway = 2 };
enum class TAction : std::int32_t { Query = 0, On = 1, Off = 2 };

// Commands come in threes per component: query, switch on, switch off.
inline constexpr std::int32_t kSmtpQuery = 1, kSmtpOn = 2, kSmtpOff = 3;
inline constexpr std::int32_t kPop3Query = 4, kPop3On = 5, kPop3Off = 6;
inline constexpr std::int32_t kGatewayQuery = 7, kGatewayOn = 8, kGatewayOff = 9;

// Replies: the component's state after the command.
inline constexpr std::int32_t kSmtpRunning = 1002, kSmtpStopped = 1003;
inline constexpr std::int32_t kPop3Running = 1005, kPop3Stopped = 1006;
inline constexpr std::int32_t kGatewayRunning = 1008, kGatewayStopped = 1009;

constexpr std::int32_t Command(TTarget target, TAction action) {
  return static_cast<std::int32_t>(target) * 3 + static_cast<std::int32_t>(action) + 1;
}

struct TDecodedCommand {
  TTarget target;
  TAction action;
};

// nullopt for a value that is no command (0, negative, above 9).
constexpr std::optional<TDecodedCommand> DecodeCommand(std::int32_t command) {
  if (command < kSmtpQuery || command > kGatewayOff) return std::nullopt;
  return TDecodedCommand{static_cast<TTarget>((command - 1) / 3), static_cast<TAction>((command - 1) % 3)};
}

constexpr std::int32_t Reply(TTarget target, bool running) {
  return kSmtpRunning + static_cast<std::int32_t>(target) * 3 + (running ? 0 : 1);
}

// The component and state a reply reports; nullopt for a value that is none.
struct TDecodedReply {
  TTarget target;
  bool running;
};
constexpr std::optional<TDecodedReply> DecodeReply(std::int32_t reply) {
  if (reply < kSmtpRunning || reply > kGatewayStopped) return std::nullopt;
  const std::int32_t k = reply - kSmtpRunning;
  if (k % 3 == 2) return std::nullopt;  // 1004 and 1007 are not used
  return TDecodedReply{static_cast<TTarget>(k / 3), k % 3 == 0};
}

// One frame: the value in little-endian byte order.
constexpr std::array<char, kFrameSize> Encode(std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>((v >> 24) & 0xFF)};
}

// The value of one frame; `frame` holds at least kFrameSize bytes.
constexpr std::int32_t Decode(std::string_view frame) {
  const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(frame[0])) |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1])) << 8 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(frame[2])) << 16 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(frame[3])) << 24;
  return static_cast<std::int32_t>(v);
}

static_assert(Command(TTarget::Gateway, TAction::Off) == kGatewayOff);
static_assert(Reply(TTarget::Pop3, false) == kPop3Stopped);
static_assert(Decode(std::string_view("\xEA\x03\x00\x00", 4)) == 1002);

}  // namespace qv::control
