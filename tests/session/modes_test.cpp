/*
 * Runs receive_mode and send_mode whole against a simulated line and checks the end-of-batch
 * exchange, in which the sender repeats EOT until an ACK arrives. The tests script the other side:
 * bytes are injected beforehand, in answer to what appears on the wire, or by a scripted sender.
 * They then look at the bytes sent, the virtual time used and the exit code. The stop tests add a
 * signal in the middle of a file or of the exchange.
 */
#include "session/modes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "host/signals.h"

#include "protocol/frame.h"
#include "protocol/receiver_fixture.h"
#include "support/program_fixture.h"
#include "support/scripted_sender.h"
#include "support/wire.h"

namespace qtrak::test {
namespace {

class ModesTest : public ProgramTest {
protected:
    // Keeps the time of each matching byte, so callers can check the spacing as well as the
    // number.
    std::vector<WireByte> sent_bytes(std::uint8_t byte) {
        std::vector<WireByte> out;
        for (const auto& w : port->wire()) {
            if (w.byte == byte) out.push_back(w);
        }
        return out;
    }
};

TEST_F(ModesTest, ReceiverAnswersAnImmediateEndOfBatchWithTwoAcks) {
    port->inject(EOT);
    EXPECT_EQ(receive_mode(), ExitCode::nothing_transferred) << "no file went through";
    EXPECT_EQ(sent_bytes(ACK).size(), 2u);
    EXPECT_TRUE(port->closed());
}

TEST_F(ModesTest, ReceiverSendsNoAckWithoutCarrier) {
    port->hang_up();
    receive_mode();
    EXPECT_EQ(sent_bytes(ACK).size(), 0u);
}

// The start index lies past the last argument, so there are no file names and the batch is empty.
// With no answer, each EOT is followed by a wait of 300 hundredths.
TEST_F(ModesTest, EmptyBatchSendsExactlyTenEotThreeSecondsApart) {
    const std::vector<std::string> args{"qtrak", "/S"};
    EXPECT_EQ(send_mode(args, args.size()), ExitCode::nothing_transferred);
    auto eots = sent_bytes(EOT);
    ASSERT_EQ(eots.size(), 10u);
    for (std::size_t i = 1; i < eots.size(); ++i) {
        EXPECT_EQ(eots[i].t - eots[i - 1].t, 300) << "EOT " << i;
    }
}

TEST_F(ModesTest, AckAmongOtherBytesEndsTheExchangeAtOnce) {
    port->on_wire = [this](const std::vector<std::uint8_t>& bytes) {
        for (auto b : bytes) {
            // The ACK comes third of four bytes. The ones before it must be passed over without
            // ending the wait or causing another EOT.
            if (b == EOT) port->inject_after(50, {0x43, 0x99, ACK, 0x17});
        }
    };
    const std::vector<std::string> args{"qtrak", "/S"};
    const std::int64_t start = clock.ticks();
    send_mode(args, args.size());
    EXPECT_EQ(sent_bytes(EOT).size(), 1u);
    // ACK at +50 ends the wait; then the drain and the 150-hundredth pause.
    EXPECT_LT(clock.ticks() - start, 300);
}

TEST_F(ModesTest, LostCarrierEndsTheExchangeAfterOneWait) {
    // The carrier drops 20 hundredths in, during the first wait, so no second EOT may follow.
    port->hang_up_at(clock.ticks() + 20);
    const std::vector<std::string> args{"qtrak", "/S"};
    send_mode(args, args.size());
    EXPECT_LE(sent_bytes(EOT).size(), 1u);
}

TEST_F(ModesTest, SendModeDiscardsStaleInputBeforeTheBatch) {
    // These bytes are waiting before the batch starts. If they were kept, the first EOT would seem
    // to be answered at once.
    port->inject({ACK, ACK, ACK});
    const std::vector<std::string> args{"qtrak", "/S"};
    send_mode(args, args.size());
    EXPECT_EQ(sent_bytes(EOT).size(), 10u) << "a stale ACK must not end the exchange";
}

// ---- stop signals ---------------------------------------------------------

class ModesStopTest : public ReceiverTest {};

TEST_F(ModesStopTest, StopMidFileAbortsThenAnswersTheBatchAndNamesTheSignalOnce) {
    const Bytes content = pattern(5000);
    ScriptedSender sender(clock, *port, "MODE.BIN", content, STAMP_1994);
    sender.block_size = 1000;
    // Raises the signal from inside the sender at index 2, when part of the 5000 bytes is already
    // under way in blocks of 1000.
    sender.tamper = [&](int index, FrameHead&, Bytes&) {
        if (index == 2) set_stop_signal(SIGTERM);
        return true;
    };
    sender.start();
    EXPECT_EQ(receive_mode(), ExitCode::nothing_transferred) << "no file went through";
    // What ESC sends, then the end-of-batch answer the session always gives.
    std::vector<std::string> tail;
    // Frames and single bytes are put into one list, so the comparison also proves that the aborts
    // go out before the ACKs.
    for (const WireEvent& ev : sent()) {
        if (ev.is_frame && ev.head.type == FRAME_ABORT) tail.push_back("abort");
        if (!ev.is_frame && ev.byte == ACK) tail.push_back("ack");
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"abort", "abort", "ack", "ack"}));
    const std::string text = screen_text();
    const std::string told = "Received Terminate Signal, Ending Transfer\n";
    EXPECT_NE(text.find(told), std::string::npos) << text;
    EXPECT_EQ(text.find(told), text.rfind(told)) << "named by the receiver, not again at the end";
    EXPECT_TRUE(port->closed());
}

TEST_F(ModesTest, StopDuringTheEndOfBatchEndsItAndKeepsTheExitCodeOfTheFiles) {
    s().error_level = ExitCode::transferred;  // a file went through before
    long eots = 0;
    port->on_wire = [&](const std::vector<std::uint8_t>& bytes) {
        for (auto b : bytes) {
            // The signal comes 50 hundredths into the second wait.
            if (b == EOT && ++eots == 2) signal_at(clock.ticks() + 50, SIGHUP);
        }
    };
    const std::vector<std::string> args{"qtrak", "/S"};
    const std::int64_t start = clock.ticks();
    EXPECT_EQ(send_mode(args, args.size()), ExitCode::transferred) << "error_level, after a signal too";
    EXPECT_EQ(sent_bytes(EOT).size(), 2u);
    // One full wait of 300, then 50 until the signal, and 100 to spare. Sitting out the second
    // wait would go past this bound.
    EXPECT_LE(clock.ticks() - start, 300 + 50 + 100) << "waited on after the stop";
    EXPECT_EQ(screen_text(),
              "Files: 0 completed, 0 skipped, 0 failed\nReceived Hangup Signal, Ending Transfer\n");
}

}  // namespace
}  // namespace qtrak::test
