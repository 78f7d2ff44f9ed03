#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vw::helperd {

// The rules of HTTP/1.1 messages the forward proxy passes on (RFC 9110,
// RFC 9112) where a hop that reads a message differently from the next one
// would let one party forge another's request or reply.

// Several Transfer-Encoding fields make one list of codings. The parser reads
// them all, the serializer only the first: joined into one field, both frame
// the body alike.
void joinTransferCodings(boost::beast::http::fields& fields);

// A request whose body is framed by a Transfer-Encoding not ending in
// "chunked", or by Transfer-Encoding and Content-Length at once, cannot be
// framed the same way by every hop: it is refused, never passed on.
// `chunked`: the parser's verdict on the last coding.
bool requestFramingIsAmbiguous(const boost::beast::http::fields& fields, bool chunked);

// A Transfer-Encoding overrides a Content-Length beside it (the next hop
// must not see both, and one that frames by the length reads a different
// body). `header` is a message's start line and fields, CRLF between lines,
// without the blank line; when it has both fields, the result is the header
// without any Content-Length, else nothing.
std::optional<std::string> withoutLengthBesideCoding(std::string_view header);

// A reply with a Transfer-Encoding not ending in "chunked" ends when the
// origin closes its connection, whatever a Content-Length says.
bool replyEndsAtClose(const boost::beast::http::fields& fields, bool chunked);

// Whether a request that failed on a kept connection -- the origin closed it
// meanwhile -- may go again on a new one: only when sending it twice means
// what sending it once does, only when nothing of a reply came back (the
// origin may have acted on it), and never once the wait for the reply ran
// out (it may be acting on it still).
bool mayResend(boost::beast::http::verb method, bool replyBegun, bool timedOut);

// Drops the fields that describe one connection, not the message (those
// Connection names, and the hop-by-hop ones), as a proxy must; the framing
// fields stay for the serializer.
void dropHopByHop(boost::beast::http::fields& fields);

}  // namespace vw::helperd
