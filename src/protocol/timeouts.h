// Every time-out of the protocol and the session, in one place. Units last:
// _HSEC is hundredths of a second, _SEC whole seconds for get_char_timed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/serial_port.h"
#include "protocol/frame.h"

namespace qtrak {

// Frames.
constexpr std::int32_t HEAD_READ_HSEC = 1000;      // SOH to the 12th head byte

// Sender.
constexpr std::int32_t START_WINDOW_HSEC = 4000;   // offering SENDER_READY
constexpr int START_BYTE_WAIT_SEC = 1;             // one silent second = one more offer
constexpr int MAX_START_CANCELS = 3;               // the fourth CAN gives up
constexpr std::int32_t ANNOUNCE_PAUSE_HSEC = 100;  // lets the second RECEIVER_READY arrive
constexpr int MAX_HEADER_ATTEMPTS = 4;
constexpr std::int32_t HEADER_SETTLE_HSEC = 50;    // after the header has left the port
constexpr std::int32_t ANSWER_HUNT_HSEC = 400;     // looking for the answer's SOH
constexpr int ANSWER_BYTE_WAIT_SEC = 2;
constexpr std::int32_t RESTART_PAUSE_HSEC = 100;   // lets stale stream bytes clear the line
constexpr std::int32_t FINAL_WAIT_HSEC = 9000;     // FRAME_EOF to FRAME_EOF_ACK

// Receiver.
constexpr std::int32_t PRIMING_WINDOW_HSEC = 4000; // waiting for SENDER_READY
constexpr int PRIMING_BYTE_WAIT_SEC = 30;
constexpr std::int32_t FIRST_FRAME_HSEC = 2000;    // RECEIVER_READY to the file header
constexpr int FRAME_BYTE_WAIT_SEC = 5;
constexpr int BLOCK_IDLE_WAIT_SEC = 10;            // each stall inside a block
constexpr std::int32_t AFTER_HEADER_HSEC = 1000;   // header accepted to first block
constexpr std::int32_t AFTER_REPEATED_HEADER_HSEC = 500;
constexpr std::int32_t AFTER_GOOD_BLOCK_HSEC = 500;
constexpr std::int32_t AFTER_RECOVERY_HSEC = 2000; // a restart request to its stream
constexpr std::int32_t DRAIN_OVERALL_HSEC = 1000;  // draining after a cancel
constexpr std::int32_t DRAIN_QUIET_HSEC = 200;
constexpr int MAX_TROUBLE_SCORE = 5;               // above this the transfer is cancelled
constexpr int TIMEOUT_TROUBLE = 3;                 // a data-flow time-out costs this
// The score ends a file only when trouble comes in a row; a line that lets
// a block through now and then would keep a file going for ever. Past this
// many troubles in one file (restarts, on the sender's side) it is given
// up. A healthy line needs a few; at a bit error rate of 1e-5 an 8 KiB
// block fails about every other time, one trouble per block on average.
constexpr int MAX_FILE_TROUBLES_BASE = 32;
constexpr int MAX_FILE_TROUBLES_PER_BLOCK = 2;     // per full block of the file

// A full block, as a signed count for the sums below.
constexpr std::int64_t BLOCK_BYTES = static_cast<std::int64_t>(BLOCK_SIZE);

// The troubles one file may see before it is given up.
constexpr std::int64_t max_file_troubles(std::int64_t size) {
    return MAX_FILE_TROUBLES_BASE + MAX_FILE_TROUBLES_PER_BLOCK * (size / BLOCK_BYTES + 1);
}

// Quick mode (/Q). Each fixed pause above shrinks to the line time, at the
// connect rate, of the bytes it waits for; every answer window keeps its
// total length.
constexpr std::int64_t QUICK_READY_BYTES = 2;   // the second RECEIVER_READY, and one to spare
constexpr std::int64_t MODEM_FIFO_BYTES = 16;   // what a UART or modem may still hold after the port
// A receiver started with the sender discards what came before its port
// opened, the first offers with it. For the first moments of its start
// wait a quick sender offers again after this much silence instead of a
// second.
constexpr std::int32_t QUICK_OFFER_AGAIN_HSEC = 10;
constexpr std::int32_t QUICK_OFFERS_SOON_HSEC = 200;
// After a restart, between the last stale byte and the stream from the new
// offset: long enough for the far end to have read the one before the other.
constexpr std::int32_t QUICK_RESTART_GAP_HSEC = 2;
// The longest that pause gets, whatever the port says it still holds: a
// receiver without quick mode gives up at its second data-flow time-out
// after asking, and a quick one waits as long as stale data still comes.
constexpr std::int32_t QUICK_RESTART_PAUSE_MAX_HSEC = 2 * AFTER_RECOVERY_HSEC;
// Where the stale data outlasts a receiver's wait for the stream it asked
// for, the pause ends this long after that receiver's data-flow time-out
// could have asked again: on a quiet line it notices the time-out only
// when its wait for the next byte ends, and then flushes.
constexpr std::int32_t QUICK_TIME_OUT_SLACK_HSEC = FRAME_BYTE_WAIT_SEC * 100 + 100;
// It is slept in pieces this long, so that a stop or a lost line ends it.
constexpr std::int32_t QUICK_RESTART_PIECE_HSEC = 50;
// FRAME_EOF waits in the port until no more than this line time is still
// ahead of it (protocol/sender.cpp, eof_step); never longer than what was
// ahead at the connect rate and a restart pause.
constexpr std::int32_t QUICK_EOF_LEAD_HSEC = 2;
// The byte of the filler that follows it: no SOH, no byte that any state
// of a receiver acts on (EOT, ACK, CAN, SENDER_READY, RECEIVER_READY), no
// flow control, telnet or modem escape; and not 0, so that with it a cut
// head's magic never reads 2.
constexpr std::uint8_t RESTART_FILLER = 0x55;
constexpr std::uint16_t RESTART_FILLER_BYTES = 2 * FRAME_HEAD_SIZE;
// The quick sender's block length: the shortest it fits, and the bytes
// sent over which it remembers the restarts (protocol/block_fit.h).
constexpr std::size_t QUICK_BLOCK_MIN = 256;
constexpr std::size_t QUICK_FIT_MEMORY_BYTES = 131072;
// What that memory holds at the start of a file sent to a receiver that
// has shown it is quick: one restart's worth.
constexpr double QUICK_FIT_START_RESTARTS = 1.0;
// A restart request whose stream has not come back while blocks beyond the
// position still arrive this long after it was sent was lost: no sender
// takes so long once the request is in. The time grows with what a sender
// may still push after it saw the request (its transmit buffer and the
// block it was queueing) at the connect rate, plus its restart pause.
constexpr std::int64_t QUICK_LOST_REQUEST_BYTES = TX_BUFFER_SIZE + 2 * BLOCK_BYTES;
constexpr std::int32_t QUICK_LOST_REQUEST_MIN_HSEC = 200;
// After RECEIVER_READY went out, offers this close together are
// one run (a sender offers again for each byte it reads that is not the
// answer) and get one answer; a sender that heard nothing offers again
// after a silent second.
constexpr std::int32_t READY_ANSWER_GAP_HSEC = 50;
// Quick mode: how long the line must have been quiet before a receiver that
// turned down a header with the blocks right behind it waits for the next
// offer; far more than the pieces a line hands bytes over in are apart.
constexpr std::int32_t QUICK_SKIP_QUIET_HSEC = 20;
// ...for this long at most.
constexpr std::int32_t QUICK_SKIP_DRAIN_HSEC = 9000;

// Session.
constexpr int MAX_EOT_ATTEMPTS = 10;
constexpr std::int32_t EOT_WAIT_HSEC = 300;        // per EOT, for the ACK
constexpr std::int32_t CLOSE_PAUSE_HSEC = 150;     // before the port is closed
// The output drain at session end has no limit but the carrier; a line with
// no modem lines reports carrier for good, so a stalled far end would hold
// the node for ever. No byte leaving the port for this long ends the drain.
constexpr std::int32_t DRAIN_STALL_HSEC = WRITE_STALL_HSEC;

}  // namespace qtrak
