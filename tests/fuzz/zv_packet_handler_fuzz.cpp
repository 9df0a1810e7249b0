// Frames come from peers: every getter and message reader of the frame view answers a status
// code on any bytes, never a read outside the frame, an exception or a leak.
// The library writes a line to standard error for every body that is no JSON: libFuzzer closes
// the target's standard error and keeps its own reports and the sanitizers' on a copy of it.
// libFuzzer flags: -close_fd_mask=2
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zv_netframwork/zv_packet_handler.h"

namespace {

// The view must already be set up on the same data and size, because the static getters take those
// two directly. Fields are read only after a getter returned 0. Statuses are not compared between
// the two passes: a bad read is left to the sanitizers to report.
void Records(const ZvPacketHandler& view, const char* data, int size) {
    // Each record through the view and through the static getter on the same bytes.
    for (bool on_view : {true, false}) {
        // Every record is declared inside the loop, so the static pass starts from a fresh object
        // and cannot see values the view pass left behind.
        ZvHeader header;
        if ((on_view ? view.GetPacketHeader(&header) : ZvPacketHandler::GetPacketHeader(data, size, &header)) == 0) {
            header.magic();
            header.length();
            header.reserved();
        }
        ZvRouterHeader router;
        if ((on_view ? view.GetPacketRouterHeader(&router)
                     : ZvPacketHandler::GetPacketRouterHeader(data, size, &router)) == 0) {
            router.source_uuid();
            router.destination_uuid();
            router.sub_kind();
        }
        ZvModuleHeader module;
        if ((on_view ? view.GetPacketModuleHeader(&module)
                     : ZvPacketHandler::GetPacketModuleHeader(data, size, &module)) == 0) {
            module.op_user_uuid();
            module.source_thread_uuid();
            module.target_thread_uuid();
            module.body_length();
        }
        ZvHandShakePacket handshake;
        if ((on_view ? view.GetPacketHandshakeData(&handshake)
                     : ZvPacketHandler::GetPacketHandshakeData(data, size, &handshake)) == 0) {
            handshake.os_type();
            handshake.process_type();
            handshake.node_uuid();
        }
        ZvCommonAckHeader ack;
        if ((on_view ? view.GetCommonAckHeader(&ack) : ZvPacketHandler::GetCommonAckHeader(data, size, &ack)) == 0) {
            ack.result();
        }
        ZvRpcCreateConnectionMessage create;
        if ((on_view ? view.ZvGetRpcCreateConnMessage(&create)
                     : ZvPacketHandler::ZvGetRpcCreateConnMessage(data, size, &create)) == 0) {
            create.server_address_2();
            create.port_2();
        }
        const char* body = nullptr;
        int body_length = 0;
        if (on_view) {
            view.GetCommonPacketData(&body, &body_length);
        } else {
            ZvPacketHandler::GetCommonPacketData(data, size, &body, &body_length);
        }
    }
    std::string text;
    view.GetPacketHandshakeAdditionalJson(&text);
    // The copy is tried only when the frame holds at least 272 bytes, the same count the target
    // has room for; a frame of 271 bytes skips it.
    if (size >= 272) {
        std::vector<char> target(272);
        view.CopyModuleHeader(target.data(), 272, 0);
    }
}

// Asks for each key through both the view and the static getters. The output objects are shared by
// all calls, so later getters also meet outputs an earlier one has filled. Statuses are ignored,
// since a missing key or a body that is no JSON is an ordinary answer here.
void BodyGetters(const ZvPacketHandler& view, const char* data, int size) {
    std::string text;
    Json::Value value;
    std::vector<std::string> texts;
    std::vector<int32_t> numbers;
    // A short name keeps a matching body cheap to reach: a zero first byte followed by {"a":1} is
    // eight input bytes and gives a frame of 279, with the JSON at offset 272.
    for (const char* key : {"a", "task_uuid", "id_list", "time_strategy_list"}) {
        view.GetJsonValueByKey(key, &text);
        ZvPacketHandler::GetJsonValueByKey(data, size, key, &text);
        ZvPacketHandler::GetJsonObjByKey(data, size, key, &value);
        view.GetJsonArrayByKey(key, &texts);
        ZvPacketHandler::GetJsonArrayByKey(data, size, key, &texts);
        // The overload follows the vector's element type, so the same array is read once as texts
        // and once as numbers, and each reader meets elements of the wrong type.
        ZvPacketHandler::GetJsonArrayByKey(data, size, key, &numbers);
        view.ZvGetLogJsonValueByKey(key, &text);
        view.ZvGetLogJsonArrayByKey(key, &value);
    }
}

// Record is deduced from the member pointer, so a line in Readers needs only the reader's name. It
// fits const members that take a single record pointer and return int.
template <typename Record>
void Read(const ZvPacketHandler& view, int (ZvPacketHandler::*reader)(Record*) const) {
    // A new record for each reader, destroyed on return, so nothing carries over from one message
    // type to the next.
    Record record;
    (view.*reader)(&record);
}

// Runs each listed reader on the same frame whatever message it holds, so a body shaped for one is
// also seen by the others. The list is kept by hand: a new reader is exercised only once it has a
// line here.
void Readers(const ZvPacketHandler& view) {
    Read(view, &ZvPacketHandler::ZvGetCreateBackupTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetStartBackupTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetCreateRecoveryTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetStartRecoveryTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetStopTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetDeleteTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetDeleteHistoryTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetStartTaskTimeStrategyMsg);
    Read(view, &ZvPacketHandler::ZvGetCreateBackupExportTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetDeleteBackupExportTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetCreateBackupCopyTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetCreateBackupCopyFetchTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetStartBackupCopyTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetModifyBackupCopyTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetModifyBackupCopyFetchTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetPauseBackupCopyTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetContinueBackupCopyTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetSystemLogMsg);
    Read(view, &ZvPacketHandler::ZvGetTaskLogMsg);
    Read(view, &ZvPacketHandler::ZvGetMarkBackupTimepointMsg);
    Read(view, &ZvPacketHandler::ZvGetCommentBackupTimepointMsg);
    Read(view, &ZvPacketHandler::ZvGetDeleteTaskAlarmMsg);
    Read(view, &ZvPacketHandler::ZvGetTimepointGFSOpMessage);
    Read(view, &ZvPacketHandler::ZvGetStartBackupExportTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetStopBackupExportTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetStartBackupCopyFetchTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetPauseBackupCopyFetchTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetContinueBackupCopyFetchTaskMsg);
    Read(view, &ZvPacketHandler::ZvGetDeleteBackupTimePointMsg);
    Read(view, &ZvPacketHandler::ZvGetUnmarkBackupTimepointMsg);
    Read(view, &ZvPacketHandler::ZvGetDeleteTaskLogMsg);
    Read(view, &ZvPacketHandler::ZvGetDeleteSystemLogMsg);
    Read(view, &ZvPacketHandler::ZvGetDeleteSystemAlarmMsg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The mode byte needs at least one byte of input. The upper limit keeps the largest frame at
    // 272 + 65535 = 65807 bytes, well within the int sizes the getters take.
    if (size == 0 || size > 1 << 16) {
        return 0;
    }
    // The first byte chooses where the input lands: a normal body at 272, a log body at 120, or
    // the raw frame; the frame sits in a block of its exact size.
    int mode = data[0] % 3;
    const char* input = reinterpret_cast<const char*>(data + 1);
    size_t input_size = size - 1;
    // The vector is zero-filled, so the bytes before the offset stay zero and only mode 2 lets the
    // input set the first 120. For example, a first byte of 4 gives mode 1, and ten more bytes
    // then make a frame of 130.
    size_t offset = mode == 0 ? 272 : mode == 1 ? 120 : 0;
    std::vector<char> frame(offset + input_size);
    if (input_size > 0) {
        memcpy(frame.data() + offset, input, input_size);
    }
    // Reached only in mode 2 with a single input byte; the other modes have at least 120 bytes of
    // frame.
    if (frame.empty()) {
        return 0;
    }
    int frame_size = static_cast<int>(frame.size());

    ZvPacketHandler borrowed;
    // The frame is neither resized nor released until both views are destroyed, so this pointer
    // stays valid throughout.
    borrowed.InitPointer(frame.data(), frame_size);
    Records(borrowed, frame.data(), frame_size);
    BodyGetters(borrowed, frame.data(), frame_size);
    Readers(borrowed);
    borrowed.Destroy();

    ZvPacketHandler owned;
    if (owned.InitCopy(frame.data(), frame_size) == 0) {
        char* copy = nullptr;
        int copy_length = 0;
        // A successful copy belongs to the caller and is released with free; dropping it would be
        // reported as a leak.
        if (owned.CopyPacket(&copy, &copy_length) == 0) {
            free(copy);
        }
        Readers(owned);
    }
    // Runs whether or not InitCopy succeeded, so a refused frame takes the same way out.
    owned.Destroy();
    return 0;
}
