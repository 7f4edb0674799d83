#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "rpc/messages.hpp"

namespace dorv::mcp {

// The protocol version this server speaks.
inline constexpr std::string_view k_protocol_version = "2025-06-18";

// A line that names a method the protocol does not define: it is passed over.
struct SkippedLine {};
// A line that is no message of the protocol: it ends the connection like the end of input.
struct UnreadableLine {};

using IncomingLine = std::variant<rpc::Message, SkippedLine, UnreadableLine>;

// Reads one input line as a message of the protocol. A request or notification of a method the
// protocol defines must carry the params that method takes (a `tools/call` has a string `name`
// and an `arguments` object, null, or nothing); a message without `id` that names one of the
// protocol's requests is no message. Requests of other methods are messages (they are answered
// as methods that are not offered), except those under "notifications/".
IncomingLine read_incoming_line(std::string_view line);

// The version the server answers a client asking for `requested` with: the client's own when it
// sorts bytewise before this server's, else this server's.
std::string negotiate_protocol_version(std::string_view requested);

// A message in a few words, for the handshake's failure texts: `request "tools/list" (id 1)`.
std::string describe_message(const rpc::Message& message);

} // namespace dorv::mcp
