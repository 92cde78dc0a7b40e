#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small input in the target's own format (see the comment at
the top of each *_fuzz.cpp): a real download header and request block, a
whole good exchange, a good Telnet negotiation, MODEM.CFG samples. Run it
again after a target's input format changes; the files are kept in the tree.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ENQ, ACK, NAK = 5, 6, 21
IAC, DONT, DO, WONT, WILL, SB, NOP, SE = 255, 254, 253, 252, 251, 250, 241, 240
BINARY, SGA, COMPORT = 0, 3, 44


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


# --- blocks as the centre builds them ---

def fields(texts):
    """128 data bytes, blank, with texts at 1-based block positions (4 is the first)."""
    data = bytearray(b" " * 128)
    for position, text in texts.items():
        data[position - 4:position - 4 + len(text)] = text
    return bytes(data)


def header_data(before, after, to_store, from_store, name_and_mark):
    return fields({10: before.ljust(10), 20: after.ljust(10), 30: to_store.ljust(2),
                   32: from_store.ljust(2), 34: name_and_mark})


def request_data(upload_name, parameters, prezes=False):
    return fields({10: upload_name.ljust(20), 30 if prezes else 60: parameters})


def frame(number, data, long=False):
    size = 1024 if long else 128
    data = data.ljust(size, b"\0")
    return bytes([2 if long else 1, number & 255, (255 - number) & 255]) + data + \
        bytes([sum(data) & 255])


# --- modem_cfg: the file's bytes ---

for name, text in {
    "sample": open(os.path.join(HERE, "..", "dist", "store", "MODEM.CFG"), "rb").read(),
    "loud": b"1\r\n\r\n1\r\n1\r\n",
    "network": b"3\n\n3\n0\n",
    "network_only": b"9\r\nx\r\n4\r\n1",
    "long_port_line": b"12\r\n\r\n3\r\n1\r\n",
    "long_second_line": b"2\r\n0123456789\r\n3\r\n1\r\n",
    "no_port": b"\r\n\r\n3\r\n1\r\n",
}.items():
    write("modem_cfg", name, text)

# --- read_decimal: the way in (0 text, 1 progress file, 2 INF file), then the bytes ---

for name, data in {
    "text": b"\0  -123abc",
    "text_beyond_32_bits": b"\0+99999999999",
    "text_lowest": b"\0\t-2147483648",
    "progress": b"\x0112\r\n",
    "progress_late_digit": b"\x01 7",
    "inf": b"\x023000\r\n",
    "inf_cr_inside": b"\x0212\r34\r\n",
}.items():
    write("read_decimal", name, data)

# --- telnet_decoder: the number of cuts, two bytes per cut, the stream ---

negotiation = bytes([IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA,
                     IAC, DO, COMPORT])
answers = bytes([IAC, SB, COMPORT, 101, 0, 1, 0xC2, 0, IAC, SE,
                 IAC, SB, COMPORT, 102, 8, IAC, SE,
                 IAC, SB, COMPORT, 107, 0xFF, 0xFF, IAC, SE,
                 IAC, SB, COMPORT, 107, 0xF0, IAC, SE])
data = b"RING\r\n" + bytes([IAC, IAC]) + b"CONNECT 9600\r\n"
for name, (cuts, stream) in {
    "negotiation": ([], negotiation),
    "negotiation_cut": ([1, 2, 7, 13], negotiation),
    "comport_answers_cut": ([3, 9, 10, 21], answers),
    "data_with_ff_cut": ([6, 7], data),
    "abandoned_subnegotiation": ([4], bytes([IAC, SB, COMPORT, 1, 2, IAC, NOP]) + data),
}.items():
    write("telnet_decoder", name,
          bytes([len(cuts)]) + b"".join(struct.pack(">H", c) for c in cuts) + stream)

# --- block_fields: the part (0 VerifyBlock, 1 CopyField, 2 texts, 3 header and request) ---

block = frame(1, b"".join(bytes([i % 251]) for i in range(128)))
write("block_fields", "verify_short", b"\0" + struct.pack(">i", 1) + block)
write("block_fields", "verify_long",
      b"\0" + struct.pack(">i", 7) + frame(7, b"x" * 1024, long=True))
write("block_fields", "copy_field", b"\1" + struct.pack(">ii", 10, 20) + block)
write("block_fields", "texts", b"\2\x0cCENNIK.ZIP NA_SKLEP")
write("block_fields", "header_and_request",
      b"\3" + header_data(b"12000", b"5000", b"16", b"2", b"CENNIK.ZIP#") +
      request_data(b"SPRZ0101.ZIP", b"SPRZ0101.ZIP 2001-03-05#"))
write("block_fields", "empty_download_prezes",
      b"\3" + header_data(b"", b"0", b"1", b"1", b"#") +
      request_data(b"PREZES.PC", b"30#", prezes=True))

# --- exchange: options, then the records taken as the station needs them ---


def packet(number, datas):
    out = bytes([1, len(datas) - 1, number])
    for d in datas:
        out += d.ljust(128, b"\0")
    return out


SILENCE, ACK_ = b"\0", b"\3"


def exchange(header, data_packets, request, companion, upload_acks, options=0):
    """A good centre: the header on the first ENQ, each data packet on an ACK,
    silence on the last ACK, the request on the next ENQ, silence on its ACK;
    then the companion's records and the centre's answers to the upload."""
    seed = bytes([options]) + packet(1, [header])
    for k, datas in enumerate(data_packets):
        seed += packet(k + 2, datas)
    seed += SILENCE + packet(1, [request]) + SILENCE
    seed += companion
    seed += ACK_ * upload_acks
    return seed


content = bytes((i * 7) % 251 for i in range(300))
chunks = [content[i:i + 128] for i in range(0, len(content), 128)]
# The companion leaves a progress value and its ready mark at once; the relay
# sends the code (silence), then code 14 (silence); the upload header and two
# data packets of two long blocks (3000 bytes) are acknowledged.
write("exchange", "whole_exchange",
      exchange(header_data(b"900", b"300", b"2", b"2", b"CENNIK.ZIP#"),
               [chunks[0:2], chunks[2:3] + [b""]],
               request_data(b"SPRZ0101.ZIP", b"SPRZ0101.ZIP#"),
               b"\3\x0212" + SILENCE + SILENCE, 3))
write("exchange", "whole_exchange_walked_names_and_links",
      exchange(header_data(b"900", b"300", b"2", b"2", b"CENNIK.ZIP#"),
               [chunks[0:2], chunks[2:3] + [b""]],
               request_data(b"SPRZ0101.ZIP", b"SPRZ0101.ZIP#"),
               b"\3\x0212" + SILENCE + SILENCE, 3, options=7))
write("exchange", "na_sklep_hand_off",
      exchange(header_data(b"", b"100", b"1", b"1", b"CEN_NA_SKLEP.ZIP#"),
               [[content[:100]]],
               request_data(b"", b"DANE 1 2#"),
               b"", 1))
write("exchange", "prezes",
      exchange(header_data(b"", b"0", b"1", b"1", b"#"), [],
               request_data(b"PREZES.PC", b"30#", prezes=True),
               b"\0" + SILENCE, 2))
# A packet spoiled in one byte, sent again after the NAK, then a stop signal.
write("exchange", "spoiled_then_stop",
      b"\0" + bytes([5, 0, 1]) + b"\x40" * 128 + b"\x10\x01" + b"\7" + b"\6")

# The same made of fields (the centre's answers 8 and 9): names from the
# target's list (0 CENNIK.ZIP, 2 LINK\CENNIK.ZIP, 7 MODEM.CFG; uploads 0
# SPRZ0101.ZIP, 4 LINK\FILE.ZIP).


def header_op(after, to_store, from_store, name_index):
    return bytes([8, 0, after >> 8, after & 255, to_store, from_store, name_index, 0])


def request_op(name_index, parameters):
    return bytes([9, name_index, 0, len(parameters)]) + parameters


def fields_exchange(options, name_index, upload_index=0):
    seed = bytes([options]) + header_op(300, 2, 2, name_index)
    seed += packet(2, chunks[0:2]) + packet(3, chunks[2:3] + [b""])
    seed += SILENCE + request_op(upload_index, b"SPRZ0101.ZIP") + SILENCE
    return seed + b"\3\x0212" + SILENCE + SILENCE + ACK_ * 3


write("exchange", "fields_whole_exchange", fields_exchange(0, 0))
write("exchange", "fields_into_a_link", fields_exchange(2, 2, upload_index=4))
write("exchange", "fields_station_file", fields_exchange(1, 7))

# --- rfc2217_client: options, connection, then the client's calls and the
# server's turns as they are needed ---

# Calls that need nothing from the server (a status read, a write that the
# socket takes at once, a read of settings already known) take no turn of it.
seed = bytes([0, 0])          # all options agreed; the connection is made
seed += b"\7"                 # the first turn: nothing (the client's requests are answered)
seed += b"\0"                 # the modem-state mask answered as asked
seed += b"\1\1" + b"\0" * 4    # set 115200 8N1; each setting answered as asked
seed += b"\0"                 # read the line settings: known, no question
seed += b"\4" + b"\4\x30\0"    # purge: DSR and CTS notified, then the purge answered
seed += b"\3"                 # read the modem status
seed += b"\6\5ATZ0\r"         # write a command
seed += b"\5\7" + b"\3\6\r\nOK\r\n" + b"\3\2\xff\0"  # read 8 bytes: 6, then 2 more
seed += b"\5\3" + b"\5"       # read 4 bytes: the server closes the connection
seed += b"\7\x08"             # 2 s pass
seed += b"\3" + b"\0" + b"\7\0" + b"\0" * 4  # a status read connects again; settings put back
seed += b"\x08\3\x09\3"       # the reconnect mark, status, close, status
write("rfc2217_client", "session", seed)

seed = bytes([0, 0, 7, 0])
seed += b"\0" + b"\0\0\0\x25\x80" + b"\0\x08" + b"\0\x01" + b"\0\x01"  # ask the settings
seed += b"\2\x02" + b"\x11\x07\x00\x00\x00\x00"  # set any settings: a stray burst, answers
write("rfc2217_client", "settings_asked", seed)
write("rfc2217_client", "com_port_refused", bytes([16, 0, 7, 0]))
