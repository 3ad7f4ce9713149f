"""Beat times of tracker modules (MOD, XM, S3M) from their own pattern data.

The song is played through as a player would: the order list, pattern breaks and position
jumps (a jump back ends the song), speed and tempo commands. Only the stretch from the start
until the first change of speed or tempo after the first row, pattern delay or pattern loop is
used, where the rows, and with them the beats, come at one constant rate; a module whose
stretch is shorter than `shortest` seconds does not count. Rows per beat: 4, as trackers
highlight them, halved or doubled to bring the tempo into 60-200 BPM; the beats fall on the
rows of each pattern that are whole multiples of that.
"""

import struct


class NotSteady(Exception):
    pass


class Module:
    """orders: pattern numbers in play order; patterns: {number: [[(effect, param) ...] a row]},
    effects in the MOD numbering (0xB jump, 0xD break, 0xE extended, 0xF speed/tempo)."""

    def __init__(self, orders, patterns, speed, tempo):
        self.orders, self.patterns, self.speed, self.tempo = orders, patterns, speed, tempo


def read_mod(data):
    if data[1080:1084] not in (b"M.K.", b"M!K!", b"4CHN", b"FLT4"):
        raise NotSteady("not a 31-sample four-channel MOD")
    length = data[950]
    orders = list(data[952:952 + length])
    count = max(data[952:1080]) + 1
    patterns = {}
    for p in range(count):
        rows = []
        for r in range(64):
            cells = []
            for c in range(4):
                at = 1084 + (p * 64 + r) * 16 + c * 4
                cells.append((data[at + 2] & 0x0F, data[at + 3]))
            rows.append(cells)
        patterns[p] = rows
    return Module(orders, patterns, 6, 125)


def read_xm(data):
    if not data.startswith(b"Extended Module: "):
        raise NotSteady("not an XM")
    header_size = struct.unpack_from("<I", data, 60)[0]
    length, _, channels, count, _, _, speed, tempo = struct.unpack_from("<8H", data, 64)
    orders = list(data[80:80 + length])
    at = 60 + header_size
    patterns = {}
    for p in range(count):
        size, _, rows_count, packed = struct.unpack_from("<IBHH", data, at)
        body = data[at + size: at + size + packed]
        at += size + packed
        rows, i = [], 0
        for _ in range(rows_count):
            cells = []
            for _ in range(channels):
                if not body:
                    cells.append((0, 0))
                    continue
                fields = [0] * 5
                first = body[i]
                if first & 0x80:
                    i += 1
                    for f in range(5):
                        if first & (1 << f):
                            fields[f] = body[i]
                            i += 1
                else:
                    fields = list(body[i:i + 5])
                    i += 5
                cells.append((fields[3], fields[4]))
            rows.append(cells)
        patterns[p] = rows
    return Module(orders, patterns, speed, tempo)


# S3M commands (A = 1) to their MOD numbers.
S3M_EFFECTS = {1: "speed", 20: "tempo", 2: 0xB, 3: 0xD, 19: 0xE}


def read_s3m(data):
    if data[0x2C:0x30] != b"SCRM":
        raise NotSteady("not an S3M")
    orders_count, instruments, count = struct.unpack_from("<3H", data, 0x20)
    speed, tempo = data[0x31], data[0x32]
    orders = [o for o in data[0x60:0x60 + orders_count] if o != 254]
    if 255 in orders:
        orders = orders[:orders.index(255)]
    pointers = 0x60 + orders_count + 2 * instruments
    patterns = {}
    for p in range(count):
        at = struct.unpack_from("<H", data, pointers + 2 * p)[0] * 16
        rows = [[] for _ in range(64)]
        if at:
            i, r = at + 2, 0
            while r < 64:
                what = data[i]
                i += 1
                if what == 0:
                    r += 1
                    continue
                if what & 32:
                    i += 2
                if what & 64:
                    i += 1
                if what & 128:
                    command, info = data[i], data[i + 1]
                    i += 2
                    effect = S3M_EFFECTS.get(command)
                    if effect == "speed":
                        rows[r].append((0xF, info if info < 32 else 31))
                    elif effect == "tempo":
                        rows[r].append((0xF, max(info, 32)))
                    elif effect == 0xD:
                        rows[r].append((0xD, (info // 10) * 16 + info % 10))
                    elif effect == 0xE:
                        # SBx loop and SEx delay become E6x and EEx.
                        kind = {0xB: 0x6, 0xE: 0xE}.get(info >> 4)
                        if kind is not None:
                            rows[r].append((0xE, kind << 4 | (info & 0xF)))
                    elif effect is not None:
                        rows[r].append((effect, info))
        patterns[p] = rows
    return Module(orders, patterns, speed, tempo)


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    for reader in (read_xm, read_s3m, read_mod):
        try:
            return reader(data)
        except NotSteady:
            continue
    raise NotSteady("not a MOD, XM or S3M")


def beats(path, seconds, shortest=40):
    """(tempo in BPM, [beat times in seconds], length in seconds) over at most the first
    `seconds`; NotSteady if the steady stretch is shorter than `shortest`."""
    module = read(path)
    speed, tempo = module.speed, module.tempo
    rows = []  # (row number in its pattern)
    position, row, seen = 0, 0, set()
    while position < len(module.orders):
        pattern = module.patterns.get(module.orders[position])
        if pattern is None or (position, row) in seen:
            break
        seen.add((position, row))
        if row >= len(pattern):
            position, row = position + 1, 0
            continue
        jump = brk = None
        for effect, param in pattern[row]:
            if effect == 0xF and param > 0:
                new = ("speed", param) if param < 32 else ("tempo", param)
                if rows:
                    if (speed, tempo)[new[0] == "tempo"] != new[1]:
                        jump = -1  # the steady stretch ends before this row
                        break
                elif new[0] == "speed":
                    speed = param
                else:
                    tempo = param
            elif effect == 0xF:
                jump = len(module.orders)  # F00 stops the song
            elif effect == 0xE and param >> 4 in (0x6, 0xE) and param & 0xF:
                jump = -1
                break
            elif effect == 0xB:
                jump = param
            elif effect == 0xD:
                brk = (param >> 4) * 10 + (param & 0xF)
        if jump == -1:
            break
        rows.append(row)
        if jump is not None and jump <= position:
            break  # the song loops back
        if jump is not None or brk is not None:
            position = jump if jump is not None else position + 1
            row = brk or 0
        else:
            row += 1
    row_seconds = speed * 2.5 / tempo
    per_beat = 4
    while 60 / (per_beat * row_seconds) >= 200:
        per_beat *= 2
    while 60 / (per_beat * row_seconds) < 60 and per_beat > 1:
        per_beat //= 2
    length = min(seconds, len(rows) * row_seconds)
    if length < shortest:
        raise NotSteady(f"steady for {length:.0f} s only")
    times = [k * row_seconds for k, r in enumerate(rows) if r % per_beat == 0 and k * row_seconds < length]
    return 60 / (per_beat * row_seconds), times, length
