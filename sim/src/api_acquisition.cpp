// Acquisition, streaming and data transfer.
#include "call.hpp"
#include "events.hpp"
#include "scan.hpp"

#include <algorithm>

using namespace zadsim;

namespace {

// Upper bound of the wait after an empty real-time poll. Below 500 Hz scans are more than 2 ms
// apart, so several polls in a row may find nothing.
constexpr auto longest_idle_pause = std::chrono::milliseconds(2);

// Unread scans of a streaming connection, as the pacing has them.
std::uint64_t unread_scans(const Library& lib, const Connection& c, Clock::time_point now) {
    // Without a stream the cursor has no meaning, so nothing counts as unread.
    if (!c.streaming) {
        return 0;
    }
    // The backlog looks full at every poll, whatever time has passed and however much was read.
    if (lib.pacing == Pacing::Fast) {
        return buffer_capacity(lib, *c.session);
    }
    if (lib.pacing == Pacing::Stalled) {
        return 0;
    }
    const std::uint64_t produced = produced_scans(*c.session, now);
    // The cursor can be ahead of the clock, since scripted scans are delivered without regard to
    // time. With 300 scans produced and the cursor at 500, the plain unsigned difference would
    // wrap to a huge backlog; here it is 0 until scan production passes 500.
    return produced > c.cursor ? produced - c.cursor : 0;
}

// Time from now until the scan after the last produced one is due, counted from the start of
// acquisition and not from the previous poll, so rounding does not add up. At 500 Hz with 10 scans
// produced, the next is number 11, due 22 ms after the start. The division needs a non-zero rate,
// which holds while a connection streams.
std::chrono::nanoseconds until_next_scan(const Session& s, Clock::time_point now) {
    const std::uint64_t next = produced_scans(s, now) + 1;
    const auto due =
        s.started + std::chrono::nanoseconds(static_cast<std::int64_t>(next * 1e9 / s.rate));
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
    // The lower bound covers a due time that has already passed, which would give a negative wait.
    return std::clamp<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(0),
                                                longest_idle_pause);
}

} // namespace

extern "C" {

// Makes all checks before it touches the session, so a refused start leaves the state as it was.
// Success starts the scan clock only; each connection must still call ZAD_StartStreaming before it
// can read.
ZADCLIENTAPI_API ZAD_RESULT ZAD_StartAcquisition(ZAD_HANDLE connectionHandle) {
    return creator_call(
        Fn::ZAD_StartAcquisition, {connectionHandle}, connectionHandle,
        "only the session's creator may start acquisition",
        [](Call& call, Connection& connection, Session& session) {
            if (session.acquiring) {
                return call.fail(ZAD_ERROR_INVALID_ACQUISITION_STATE,
                                 "acquisition is running already");
            }
            // The first device sets the rate that the others are compared with, so the session
            // must hold at least one. With 500, 500 and 1000 Hz, the third device is the one
            // reported.
            const std::uint32_t rate = session.devices.front()->sampling_rate();
            for (const Device* device : session.devices) {
                if (device->sampling_rate() != rate) {
                    return call.fail(
                        ZAD_ERROR_INCOMPATIBLE_CONFIGURATIONS,
                        cat("devices acquire together, so all need the same sampling rate: ",
                            printable(session.devices.front()->name), " has ", rate, " Hz, ",
                            printable(device->name), " has ", device->sampling_rate(), " Hz"));
                }
                if (device->impedance_running) {
                    return call.fail(
                        ZAD_ERROR_INVALID_ACQUISITION_STATE,
                        cat("device ", printable(device->name), " is measuring impedance"));
                }
            }
            if (layout_of(session).width == 0) {
                return call.fail(ZAD_ERROR_INVALID_CONFIGURATION,
                                 "no channel or extra value is configured for acquisition");
            }
            session.acquiring = true;
            // The rate is kept in the session because pacing and scan content are computed from
            // it, together with the start time set next, which is the origin for counting produced
            // scans.
            session.rate = rate;
            session.started = Clock::now();
            notify(call, &session, Event::AcquisitionStarted, connection.handle);
            return call.ok();
        });
}

// Ends the run for the whole session, including the streams of its other connections.
ZADCLIENTAPI_API ZAD_RESULT ZAD_StopAcquisition(ZAD_HANDLE connectionHandle) {
    return creator_call(Fn::ZAD_StopAcquisition, {connectionHandle}, connectionHandle,
                        "only the session's creator may stop acquisition",
                        [](Call& call, Connection& connection, Session& session) {
                            if (!session.acquiring) {
                                return call.fail(ZAD_ERROR_INVALID_ACQUISITION_STATE,
                                                 "acquisition is not running");
                            }
                            session.acquiring = false;
                            session.rate = 0;
                            // The map holds the connections of all sessions, hence the comparison.
                            // Clearing the flag makes later ZAD_GetData calls fail before they use
                            // the rate, now 0, and forces a new ZAD_StartStreaming in the next
                            // run, so that a cursor of this run is never compared with the scan
                            // count of another.
                            for (auto& [handle, c] : call.lib.connections) {
                                if (c.session == &session) {
                                    c.streaming = false;
                                }
                            }
                            notify(call, &session, Event::AcquisitionStopped, connection.handle);
                            return call.ok();
                        });
}

// Any connection of the session may stream, not just the creator's, and each has its own cursor,
// so one reader does not take scans from another.
ZADCLIENTAPI_API ZAD_RESULT ZAD_StartStreaming(ZAD_HANDLE connectionHandle) {
    return connection_call(
        Fn::ZAD_StartStreaming, {connectionHandle}, connectionHandle,
        [](Call& call, Connection& connection) {
            if (!connection.session->acquiring) {
                return call.fail(ZAD_ERROR_INVALID_ACQUISITION_STATE,
                                 "acquisition has not been started by the creator");
            }
            if (connection.streaming) {
                return call.fail(ZAD_ERROR_INVALID_STREAMING_STATE,
                                 "this connection is streaming already");
            }
            // Outside stalled pacing the stream begins at the present scan, and what was acquired
            // earlier is not delivered: joining 2 seconds after the start at 500 Hz puts the
            // cursor at about 1000.
            connection.streaming = true;
            // A stalled device's stream holds only scripted scans, the same
            // in every run.
            connection.cursor = call.lib.pacing == Pacing::Stalled
                                    ? 0
                                    : produced_scans(*connection.session, Clock::now());
            return call.ok();
        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_StopStreaming(ZAD_HANDLE connectionHandle) {
    return connection_call(Fn::ZAD_StopStreaming, {connectionHandle}, connectionHandle,
                           [](Call& call, Connection& connection) {
                               if (!connection.streaming) {
                                   return call.fail(ZAD_ERROR_INVALID_STREAMING_STATE,
                                                    "this connection is not streaming");
                               }
                               // Acquisition and the other connections go on. The cursor is left
                               // alone, since the next ZAD_StartStreaming sets it again.
                               connection.streaming = false;
                               return call.ok();
                           });
}

// Tells a caller how large a buffer ZAD_GetData needs. The outputs are written after the last
// check, so a failed call leaves them unchanged. Nothing is consumed: the cursor and the script
// stay as they are, and scripted counts are not reflected in the answer.
ZADCLIENTAPI_API ZAD_RESULT ZAD_GetDataInfo(ZAD_HANDLE connectionHandle, size_t* scanCount,
                                            size_t* channelsPerDevice,
                                            size_t* channelsPerDeviceCount,
                                            size_t* bufferSizeInSamples) {
    return connection_call(
        Fn::ZAD_GetDataInfo,
        {connectionHandle, on_entry(scanCount), present(channelsPerDevice),
         on_entry(channelsPerDeviceCount), on_entry(bufferSizeInSamples)},
        connectionHandle, [&](Call& call, Connection& connection) {
            // channelsPerDevice may be null: a first call can then fetch the number of devices,
            // and a second one pass an array of that size.
            if (!scanCount || !channelsPerDeviceCount || !bufferSizeInSamples) {
                return call.fail(
                    ZAD_ERROR_INVALID_PARAMETER,
                    "scanCount, channelsPerDeviceCount and bufferSizeInSamples must not be null");
            }
            const ScanLayout layout = layout_of(*connection.session);
            const std::size_t devices = layout.devices.size();
            if (channelsPerDevice && *channelsPerDeviceCount < devices) {
                return call.fail(ZAD_ERROR_BUFFER_TOO_SMALL,
                                 cat("channelsPerDevice holds ", *channelsPerDeviceCount,
                                     " elements, the session has ", devices, " devices"));
            }
            // A non-zero count is taken as the caller's own choice and only converted to a buffer
            // size. Zero asks for what is unread now, which is 0 for a connection that is not
            // streaming.
            std::size_t scans = *scanCount;
            if (scans == 0) {
                const std::uint64_t unread = unread_scans(call.lib, connection, Clock::now());
                // A backlog over the capacity is cut here without an error; the overflow is
                // reported by ZAD_GetData.
                scans =
                    std::min<std::uint64_t>(unread, buffer_capacity(call.lib, *connection.session));
            }
            // Keeps the product below from wrapping to a small size. The width is tested first
            // because it may be 0, which would make the division invalid; the buffer size is then
            // 0.
            if (layout.width != 0 && scans > SIZE_MAX / layout.width) {
                return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                                 cat(scans, " scans do not fit any buffer"));
            }
            if (channelsPerDevice) {
                for (std::size_t i = 0; i < devices; ++i) {
                    channelsPerDevice[i] = layout.devices[i].width();
                }
            }
            *scanCount = scans;
            *channelsPerDeviceCount = devices;
            *bufferSizeInSamples = scans * layout.width;
            return call.ok();
        });
}

// Chooses a number of scans from the script or the pacing, writes them from the cursor on and
// moves the cursor past them. Finding no scan is a success with *scanCount 0, not an error.
ZADCLIENTAPI_API ZAD_RESULT ZAD_GetData(ZAD_HANDLE connectionHandle, size_t* scanCount,
                                        float* destinationBuffer,
                                        size_t destinationBufferSizeInSamples) {
    return connection_call(
        Fn::ZAD_GetData,
        {connectionHandle, on_entry(scanCount), present(destinationBuffer),
         destinationBufferSizeInSamples},
        connectionHandle, [&](Call& call, Connection& connection) {
            if (!scanCount || !destinationBuffer) {
                return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                                 "scanCount and destinationBuffer must not be null");
            }
            if (!connection.streaming) {
                return call.fail(ZAD_ERROR_INVALID_STREAMING_STATE,
                                 "this connection is not streaming");
            }
            Session& session = *connection.session;
            const ScanLayout layout = layout_of(session);
            const std::size_t width = layout.width;
            if (width == 0) {
                return call.fail(ZAD_ERROR_INVALID_CONFIGURATION,
                                 "no channel or extra value is configured for acquisition");
            }
            // Only whole scans are written: 1000 samples at 26 values per scan fit 38 scans, and
            // the last 12 samples stay unused. The width check above must come first, as this
            // divides by it.
            const std::size_t fit = destinationBufferSizeInSamples / width;
            const std::size_t asked = *scanCount;
            // A request that is too large is refused, not shortened. The second test covers a
            // request for 0, which needs room for at least one scan.
            if (asked > fit || fit == 0) {
                return call.fail(ZAD_ERROR_BUFFER_TOO_SMALL,
                                 cat("a buffer of ", destinationBufferSizeInSamples,
                                     " samples cannot hold ", asked ? asked : 1, " scans of ",
                                     width, " values"));
            }
            const std::size_t limit = asked ? asked : fit;
            std::size_t delivered = 0;
            // One entry is used up per call that gets this far; calls refused above leave the
            // script alone. An entry cut by the limit is not carried over: 50 with a limit of 38
            // delivers 38, and the other 12 are lost. This branch also skips the overflow check
            // and any pause.
            if (!call.lib.script.empty()) {
                delivered = std::min(call.lib.script.front(), limit);
                call.lib.script.pop_front();
            } else if (call.lib.pacing == Pacing::Fast) {
                // As many as the device buffer holds, as GetDataInfo reports.
                delivered = static_cast<std::size_t>(std::min<std::uint64_t>(
                    limit, unread_scans(call.lib, connection, Clock::now())));
            } else if (call.lib.pacing == Pacing::Stalled) {
                call.pause_after(std::chrono::milliseconds(1));
            } else {
                // The same instant serves the backlog and the wait, so a scan that falls due
                // between the two cannot be missed.
                const auto now = Clock::now();
                const std::uint64_t unread = unread_scans(call.lib, connection, now);
                // A backlog equal to the capacity is still delivered: at 500 Hz the default of 10
                // seconds is 5000 scans, so 5001 is the first to overflow. Moving the cursor by
                // the backlog brings it level with production, so the next call succeeds with
                // newer scans instead of failing again.
                if (unread > buffer_capacity(call.lib, session)) {
                    connection.cursor += unread; // the device dropped what nobody read
                    return call.fail(ZAD_ERROR_ACQUISITION_BUFFER_OVERFLOW,
                                     cat(unread, " unread scans exceed the buffer of ",
                                         buffer_capacity(call.lib, session),
                                         " scans; they were dropped"));
                }
                delivered = static_cast<std::size_t>(std::min<std::uint64_t>(unread, limit));
                // Fast and stalled pacing were handled above, so this test separates real time
                // from the mode that answers an empty poll at once.
                if (delivered == 0 && call.lib.pacing == Pacing::RealTime) {
                    // What a round trip to the device costs; keeps idle polling cheap.
                    call.pause_after(until_next_scan(session, now));
                }
            }
            // Scan content depends on the position in the stream, so the cursor may advance only
            // after the fill; otherwise the delivered scans would be skipped.
            fill_scans(layout, session.rate, connection.cursor, delivered, destinationBuffer);
            connection.cursor += delivered;
            *scanCount = delivered;
            return call.ok();
        });
}

} // extern "C"
