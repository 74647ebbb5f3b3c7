#pragma once
// Cuts one fuzz input into the pieces a target feeds one by one: each piece is
// a two-byte big-endian length and that many bytes (a length beyond the input
// takes the rest), so a sequence of datagrams or packets is one input. The
// seed writer (make_seeds.py) writes the same framing. Each piece is copied
// into a buffer of its own size, so a read past its end is caught.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto_fuzz {

class Pieces {
public:
    Pieces(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // False at the end of the input.
    bool next(std::vector<uint8_t>& piece)
    {
        if (size_ - offset_ < 2) {
            return false;
        }
        size_t want = (size_t)data_[offset_] << 8 | data_[offset_ + 1];
        offset_ += 2;
        size_t left = size_ - offset_;
        size_t length = want < left ? want : left;
        piece = std::vector<uint8_t>(data_ + offset_, data_ + offset_ + length);
        offset_ += length;
        return true;
    }

    // The next piece that starts with a byte of flags for the target: the
    // flags and the bytes after them. Empty pieces are skipped.
    bool next(uint8_t* flags, std::vector<uint8_t>& rest)
    {
        std::vector<uint8_t> piece;
        while (next(piece)) {
            if (!piece.empty()) {
                *flags = piece[0];
                rest = std::vector<uint8_t>(piece.begin() + 1, piece.end());
                return true;
            }
        }
        return false;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

} // namespace velto_fuzz
