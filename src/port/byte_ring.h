// The receive and transmit buffers of the host ports, which the telnet
// codec also escapes into.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qtrak {

// A fixed ring of bytes; the buffers never grow.
template <std::size_t N>
class ByteRing {
public:
    std::size_t size() const { return count_; }
    std::size_t room() const { return N - count_; }
    bool empty() const { return count_ == 0; }
    void clear() { head_ = count_ = 0; }

    // Copies up to n bytes in; returns how many fitted.
    std::size_t put(const std::uint8_t* data, std::size_t n);
    // Copies up to n bytes out and removes them; returns how many.
    std::size_t take(std::uint8_t* out, std::size_t n);
    // The same, leaving them in place.
    std::size_t peek(std::uint8_t* out, std::size_t n) const;
    std::uint8_t front() const { return bytes_[head_]; }
    // The byte `i` places behind the front (i < size()).
    std::uint8_t at(std::size_t i) const { return bytes_[(head_ + i) % N]; }
    // Drops all but the first n bytes.
    void keep_front(std::size_t n) {
        if (n < count_) count_ = n;
        if (count_ == 0) head_ = 0;
    }
    // The longest run of queued bytes that lies in one piece, and dropping
    // bytes from the front (after they went out).
    const std::uint8_t* front_run(std::size_t& n) const;
    void drop(std::size_t n);
    // The longest free run in one piece, and counting bytes written there.
    std::uint8_t* back_run(std::size_t& n);
    void added(std::size_t n) { count_ += n; }

private:
    std::array<std::uint8_t, N> bytes_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

template <std::size_t N>
std::size_t ByteRing<N>::put(const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n && room() > 0) {
        std::size_t run = 0;
        std::uint8_t* p = back_run(run);
        if (run > n - done) run = n - done;
        std::memcpy(p, data + done, run);
        added(run);
        done += run;
    }
    return done;
}

template <std::size_t N>
std::size_t ByteRing<N>::take(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n && !empty()) {
        std::size_t run = 0;
        const std::uint8_t* p = front_run(run);
        if (run > n - done) run = n - done;
        std::memcpy(out + done, p, run);
        drop(run);
        done += run;
    }
    return done;
}

template <std::size_t N>
std::size_t ByteRing<N>::peek(std::uint8_t* out, std::size_t n) const {
    std::size_t done = 0;
    for (std::size_t at = head_; done < n && done < count_; ++done, at = (at + 1) % N) out[done] = bytes_[at];
    return done;
}

template <std::size_t N>
const std::uint8_t* ByteRing<N>::front_run(std::size_t& n) const {
    n = head_ + count_ <= N ? count_ : N - head_;
    return bytes_.data() + head_;
}

template <std::size_t N>
void ByteRing<N>::drop(std::size_t n) {
    head_ = (head_ + n) % N;
    count_ -= n;
    if (count_ == 0) head_ = 0;  // keeps the next runs in one piece
}

template <std::size_t N>
std::uint8_t* ByteRing<N>::back_run(std::size_t& n) {
    const std::size_t tail = (head_ + count_) % N;
    n = tail >= head_ && count_ < N ? N - tail : room();
    return bytes_.data() + tail;
}

}  // namespace qtrak
