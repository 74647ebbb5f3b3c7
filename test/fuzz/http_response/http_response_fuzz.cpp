// An HTTP response as the client's sessions read it: Beast's reader over the
// session's buffer and response type with the default limits (8 MiB of
// body), here from memory instead of a socket, then turned into the caller's
// Response. The first byte sets how many bytes each read of the stream
// yields, so the parser sees every way a response can be cut into reads.

#include <http_client/session_response.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

namespace http = boost::beast::http;

// A stream that yields the input in reads of at most `step` bytes, then EOF
// as a closed connection does.
class MemoryStream {
public:
    MemoryStream(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}

    template <typename Buffers>
    size_t read_some(const Buffers& buffers, boost::system::error_code& ec)
    {
        if (offset_ == size_) {
            ec = boost::asio::error::eof;
            return 0;
        }
        ec = {};
        size_t n = boost::asio::buffer_copy(buffers,
                                            boost::asio::buffer(data_ + offset_, std::min(step_, size_ - offset_)));
        offset_ += n;
        return n;
    }

    template <typename Buffers>
    size_t read_some(const Buffers& buffers)
    {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t step_;
    size_t offset_ = 0;
};

constexpr size_t kBodyLimit = 8 * 1024 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    size_t step = data[0] == 0 ? size : data[0];
    MemoryStream stream(data + 1, size - 1, step);
    boost::beast::flat_buffer buffer;
    velto::http_client::BeastResponse response;
    boost::system::error_code ec;
    http::read(stream, buffer, response, ec);
    if (ec) {
        return 0;
    }
    velto::http_client::Response answer = velto::http_client::toResponse(response);
    if (answer.getStatusCode() != response.result_int() || answer.getPayload() != response.body() ||
        answer.getPayload().size() > kBodyLimit) {
        abort();
    }
    // A response that may carry a body and declares its length once has exactly that body.
    unsigned status = response.result_int();
    bool bodyless = status / 100 == 1 || status == 204 || status == 304;
    if (!bodyless && !response.chunked() && response.count(http::field::content_length) == 1) {
        std::string declared(response[http::field::content_length]);
        if (declared.empty() || declared.size() > 19 ||
            declared.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(declared) != answer.getPayload().size()) {
            abort();
        }
    }
    return 0;
}
