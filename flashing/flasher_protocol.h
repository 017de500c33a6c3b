/* The RAM flasher's wire protocol as numbers: frame markers, commands,
 * answers, sizes and time-outs. docs/developers/flasher-protocol.md tells what
 * each means; this header keeps the host, the simulated device's tests and the
 * flasher (plain C) on the same values. No dependencies beyond <stdint.h>. */
#ifndef TARVEX_FLASHING_FLASHER_PROTOCOL_H
#define TARVEX_FLASHING_FLASHER_PROTOCOL_H

#include <stdint.h>

/* Frame markers: a request starts with 0xA5, an answer with 0x5A. */
#define TVXF_REQUEST_MARK 0xA5u
#define TVXF_ANSWER_MARK 0x5Au
#define TVXF_REQUEST_HEADER 5u /* mark, command, sequence, length (2) */
#define TVXF_ANSWER_HEADER 6u  /* mark, command, status, sequence, length (2) */
#define TVXF_CHECK_SIZE 4u     /* CRC-32/MPEG-2 of everything before it, little-endian */
#define TVXF_PROTOCOL_VERSION 1u
#define TVXF_MAGIC "TVXF"

/* Commands. */
#define TVXF_HELLO 0x01u    /* who is there; also the flasher's first words after GO */
#define TVXF_SET_BAUD 0x02u /* u32 rate */
#define TVXF_SETUP 0x03u    /* u8 flags, once a session */
#define TVXF_ERASE 0x10u    /* u8 kind, u16 first page, u16 count */
#define TVXF_WRITE 0x11u    /* u32 address, data */
#define TVXF_CRC 0x20u      /* u16 first page, u16 count */
#define TVXF_READ 0x21u     /* u32 address, u16 length */
#define TVXF_STATUS 0x22u
#define TVXF_START 0x30u /* u32 address of the vector table */

#define TVXF_SETUP_KEEP_SETTINGS 0x01u
#define TVXF_ERASE_MASS 0u
#define TVXF_ERASE_PAGES 1u

/* Answer status. */
#define TVXF_OK 0x00u
#define TVXF_REPEAT 0x01u /* the frame's check was wrong or it was cut short: send it again */
#define TVXF_UNKNOWN_COMMAND 0x02u
#define TVXF_BAD_REQUEST 0x03u /* length, alignment, count, order of commands */
#define TVXF_REFUSED_SETTINGS 0x04u
#define TVXF_REFUSED_OPTION_BYTES 0x05u
#define TVXF_REFUSED_OUTSIDE_FLASH 0x06u
#define TVXF_FLASH_ERROR 0x07u /* u32 address, u32 FLASH_SR */
#define TVXF_STOPPED 0x08u     /* the session timed out: only a reset goes on */
#define TVXF_RATE_UNAVAILABLE 0x09u
#define TVXF_BAD_IMAGE 0x0Au /* START: no stack pointer in RAM or reset vector in flash */

/* Sizes. */
#define TVXF_MAX_WRITE 1024u   /* data bytes of one WRITE */
#define TVXF_MAX_READ 1024u    /* bytes of one READ */
#define TVXF_MAX_CRC_PAGES 64u /* pages of one CRC request */
#define TVXF_MAX_PAYLOAD 1028u /* a WRITE with its address */
#define TVXF_SLOTS 3u          /* requests the flasher buffers */
#define TVXF_HELLO_SIZE 38u

/* Time-outs, in milliseconds. */
#define TVXF_HELLO_WITHIN_MS 1000u    /* host: from GO's acknowledgement to the first answer */
#define TVXF_RATE_CONFIRM_MS 100u     /* both: from the switch to a confirmed new rate */
#define TVXF_RATE_QUIET_MS 250u       /* host: silence after a failed switch, before the old rate */
#define TVXF_BYTE_GAP_MS 20u          /* flasher: longest pause inside one request */
#define TVXF_SESSION_TIMEOUT_MS 2000u /* flasher: no request for this long: stop */
#define TVXF_ANSWER_TIMEOUT_MS 500u   /* host: a request without answer is sent again */
#define TVXF_TRIES 3u                 /* host: sends of one request before it gives up */

/* CRC-32/MPEG-2 of "123456789": a check of any implementation. */
#define TVXF_CRC_CHECK 0x0376E6E7u

#endif
