/*
 * Puts PC/SC lite behind flat functions with fixed-width arguments. A context from
 * c_scard_establish serves to list readers, query one of them or connect; the card handle that
 * c_scard_connect stores then goes into reconnect, transactions, transmit and disconnect. No state
 * is kept here between calls, so the caller holds both handles and passes them back by pointer.
 * PC/SC's status is returned as it came, only widened, and output variables are written on failure
 * too, so callers must look at the status first.
 */
#include "cpcsc.h"

#include <string.h>

#include <winscard.h>

/*
 * PC/SC lite's handles and lengths are platform-sized (long, unsigned long on
 * Linux); callers only ever see 64-bit handles and 32-bit lengths, widened and
 * narrowed here.
 */

int32_t c_scard_available(void) { return 1; }

int32_t c_openssl_available(void) { return 1; }

/* Where DWORD is 64 bits wide, a plain cast would turn 0x100000005 into 5; clamping to 4294967295
   keeps an oversized length from looking like a small one. */
static uint32_t narrow_length(DWORD length) { return length > UINT32_MAX ? UINT32_MAX : (uint32_t)length; }

int64_t c_scard_establish(uint32_t scope, int64_t *context) {
    /* Starting from 0 means that a call failing without writing a handle stores 0, the value for
       none, in the caller's variable. */
    SCARDCONTEXT ctx = 0;
    LONG status = SCardEstablishContext((DWORD)scope, NULL, NULL, &ctx);
    *context = (int64_t)ctx;
    return (int64_t)status;
}

int64_t c_scard_list_readers(const int64_t *context, char *buffer, uint32_t *length) {
    /* PC/SC writes a whole DWORD through this pointer, which may be 8 bytes, so it gets a local
       variable; a pointer to the caller's 32-bit length would let it overwrite the memory behind
       it. */
    DWORD len = *length;
    LONG status = SCardListReaders((SCARDCONTEXT)*context, NULL, buffer, &len);
    *length = narrow_length(len);
    return (int64_t)status;
}

int64_t c_scard_connect(const int64_t *context, const char *reader, uint32_t share_mode,
                        uint32_t preferred_protocols, int64_t *card, uint32_t *active_protocol) {
    SCARDHANDLE handle = 0;
    /* Stays 0, which is no valid protocol, if the connection fails before one is negotiated. */
    DWORD protocol = 0;
    LONG status = SCardConnect((SCARDCONTEXT)*context, reader, (DWORD)share_mode, (DWORD)preferred_protocols,
                               &handle, &protocol);
    *card = (int64_t)handle;
    *active_protocol = (uint32_t)protocol;
    return (int64_t)status;
}

int64_t c_scard_reconnect(const int64_t *card, uint32_t share_mode, uint32_t preferred_protocols,
                          uint32_t initialization, uint32_t *active_protocol) {
    DWORD protocol = 0;
    LONG status = SCardReconnect((SCARDHANDLE)*card, (DWORD)share_mode, (DWORD)preferred_protocols,
                                 (DWORD)initialization, &protocol);
    *active_protocol = (uint32_t)protocol;
    return (int64_t)status;
}

int64_t c_scard_begin_transaction(const int64_t *card) {
    return (int64_t)SCardBeginTransaction((SCARDHANDLE)*card);
}

int64_t c_scard_end_transaction(const int64_t *card, uint32_t disposition) {
    return (int64_t)SCardEndTransaction((SCARDHANDLE)*card, (DWORD)disposition);
}

int64_t c_scard_disconnect(const int64_t *card, uint32_t disposition) {
    return (int64_t)SCardDisconnect((SCARDHANDLE)*card, (DWORD)disposition);
}

int64_t c_scard_release(const int64_t *context) {
    return (int64_t)SCardReleaseContext((SCARDCONTEXT)*context);
}

int64_t c_scard_transmit(const int64_t *card, uint32_t protocol, const uint8_t *command,
                         uint32_t command_length, uint8_t *response, uint32_t *response_length) {
    /*
     * pcsc-lite refuses a send PCI whose protocol differs from the negotiated
     * one, so the PCI follows the connection. Anything but T=0 or raw keeps
     * the T=1 structure.
     */
    const SCARD_IO_REQUEST *send = SCARD_PCI_T1;
    if (protocol == SCARD_PROTOCOL_T0)
        send = SCARD_PCI_T0;
    else if (protocol == SCARD_PROTOCOL_RAW)
        send = SCARD_PCI_RAW;

    /* PC/SC wants a header for the reply as well; it is prepared with its own size and no expected
       protocol, and its contents are dropped after the call. */
    SCARD_IO_REQUEST receive;
    receive.dwProtocol = SCARD_PROTOCOL_UNDEFINED;
    receive.cbPciLength = sizeof receive;
    DWORD len = *response_length;
    LONG status =
        SCardTransmit((SCARDHANDLE)*card, send, command, (DWORD)command_length, &receive, response, &len);
    *response_length = narrow_length(len);
    return (int64_t)status;
}

/* One non-blocking look at a single reader; the record starts zeroed and unaware. */
static LONG query_reader(const int64_t *context, const char *reader, SCARD_READERSTATE *state) {
    /* The record must be cleared because the callers read dwEventState, cbAtr and rgbAtr from it
       afterwards. */
    memset(state, 0, sizeof *state);
    state->szReader = reader;
    /* Unaware tells PC/SC that the caller knows no earlier state, so with a timeout of 0 the call
       reports the current state at once instead of waiting for a change. */
    state->dwCurrentState = SCARD_STATE_UNAWARE;
    return SCardGetStatusChange((SCARDCONTEXT)*context, 0, state, 1);
}

int64_t c_scard_reader_state(const int64_t *context, const char *reader, uint32_t *event_state) {
    SCARD_READERSTATE state;
    LONG status = query_reader(context, reader, &state);
    /* A failed query reads as "no card", whatever PC/SC left in the record. */
    *event_state = status == SCARD_S_SUCCESS ? (uint32_t)(state.dwEventState & 0xFFFFFFFFu) : 0;
    return (int64_t)status;
}

int64_t c_scard_reader_atr(const int64_t *context, const char *reader, uint8_t *atr, uint32_t *length) {
    SCARD_READERSTATE state;
    LONG status = query_reader(context, reader, &state);
    uint32_t copied = 0;
    if (status == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT) != 0) {
        DWORD available = state.cbAtr > MAX_ATR_SIZE ? MAX_ATR_SIZE : state.cbAtr;
        /* The smaller of the two sizes wins without an error: a 20-byte ATR with a capacity of 16
           gives 16 bytes and length 16. */
        copied = available < *length ? (uint32_t)available : *length;
        if (copied > 0) memcpy(atr, state.rgbAtr, copied);
    }
    *length = copied;
    return (int64_t)status;
}
