#!/usr/bin/python3
"""Dumps the records of a FoxPro-family table as independent readers see them, one line per record in file
order: deleted flag, then each field value (memos included), separated by "|".

  fox_oracle.py dbfread TABLE ENCODING   values as python3-dbfread reads them (memo file included)
  fox_oracle.py dbf TABLE                values as python3-dbf reads them (memo file included)
  fox_oracle.py write TABLE              writes a small Visual FoxPro table with python3-dbf (cp1252)
  fox_oracle.py jsonl DUMP.jsonl         values of an expected-output dump, types from the .meta.json beside it

Values: \\N for none; texts without trailing characters below 33; whole numbers without a fraction, other
numbers in shortest round-trip form; dates YYYYMMDD; date-times "YYYY-MM-DD HH:MM:SS.mmm" to the
millisecond; bytes in lower-case hex; logicals T or F. The hidden "_NullFlags" field is left out.
Fields named with --skip NAME are left out.
"""
import datetime
import decimal
import json
import sys

import dbf_oracle

CONTROL = ''.join(chr(i) for i in range(33))


def text(value):
    return dbf_oracle.escape(value.rstrip(CONTROL)).replace('\r', '\\r')


def stamp(value):
    milliseconds = round(value.microsecond / 1000)
    value = value.replace(microsecond=0) + datetime.timedelta(milliseconds=milliseconds)
    return value.strftime('%Y-%m-%d %H:%M:%S') + '.%03d' % (value.microsecond // 1000)


def fmt(value):
    """The value as dbf_oracle.py writes it, with decimals as numbers, date-times to the millisecond, bytes in
    hex and carriage returns written out."""
    if isinstance(value, decimal.Decimal):
        return dbf_oracle.fmt(float(value))
    if isinstance(value, datetime.datetime):
        return stamp(value)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, str):
        return text(value)
    return dbf_oracle.fmt(value)


def dump_dbfread(path, encoding, skip):
    from dbfread import DBF
    from dbfread.field_parser import FieldParser

    class Parser(FieldParser):
        def parseQ(self, field, data):  # a varbinary, unknown to the reader: its bytes
            return bytes(data)

    table = DBF(path, encoding=encoding, char_decode_errors='surrogateescape', parserclass=Parser, load=True)
    names = [f.name for f in table.fields if f.type != '0' and f.name not in skip]
    # dbfread hands out the live and the deleted records apart; the raw bytes give the file order.
    with open(path, 'rb') as f:
        raw = f.read()
    # python3-dbfread gives None for blank numbers, dates and logicals, and for date-times of day 0. A Visual
    # FoxPro field without the nullable flag (descriptor byte 18, bit 1) holds a value all the same: zero,
    # the date 0 (1899-12-30) or false; a date-time of eight zero bytes holds none, as dbfread reads it.
    defaults = {}
    if raw[0] in (0x30, 0x31, 0x32):
        for i, field in enumerate(table.fields):
            if raw[32 + 32 * i + 18] & 0x02 == 0:
                defaults[field.name] = {'N': '0', 'F': '0', 'I': '0', 'B': '0', 'Y': '0', 'D': '18991230',
                                        'L': 'F'}.get(field.type)
    live, dead = iter(table.records), iter(table.deleted)
    out = []
    for n in range(table.header.numrecords):
        start = table.header.headerlen + n * table.header.recordlen
        rec = next(dead) if raw[start:start + 1] == b'*' else next(live)
        flag = 'D' if raw[start:start + 1] == b'*' else ' '
        values = [fmt(rec[name]) if rec[name] is not None or not defaults.get(name) else defaults[name]
                  for name in names]
        out.append('|'.join([flag] + values))
    return out


def dump_dbf(path, skip):
    import dbf
    table = dbf.Table(path)
    table.open(dbf.READ_ONLY)
    names = [n for n in table.field_names if n.upper() != '_NULLFLAGS' and n.upper() not in skip]
    out = []
    for rec in table:
        values = []
        for name in names:
            value = rec[name]
            if value is dbf.Null:  # its null bit is set
                value = None
            if isinstance(value, str):
                value = value
            elif value is not None and type(value).__module__.startswith('dbf'):
                # python3-dbf's own wrappers of dates, times and logicals
                value = {'Date': lambda v: v._date, 'DateTime': lambda v: v._datetime,
                         'Logical': lambda v: None if v.value is None else bool(v)}.get(type(value).__name__,
                                                                                      lambda v: v)(value)
            values.append(fmt(value))
        out.append('|'.join(['D' if dbf.is_deleted(rec) else ' '] + values))
    table.close()
    return out


def dump_jsonl(path, skip):
    meta_path = path[:path.index('.jsonl')] + '.meta.json'
    with open(meta_path, encoding='utf-8') as f:
        types = {field['name']: field['type'] for field in json.load(f)['fields']}
    out = []
    with open(path, encoding='utf-8') as f:
        for line in f:
            rec = json.loads(line)
            values = ['D' if rec['deleted'] else ' ']
            for name, value in rec['fields'].items():
                if name in skip:
                    continue
                kind = types.get(name, 'C')
                if value is None or (kind.startswith('M') and value == ''):  # an empty memo is no memo
                    values.append('\\N')
                elif kind.startswith('@') and value == '':
                    values.append('1899-12-30 00:00:00.000')  # eight zero bytes
                elif kind.startswith('@'):
                    values.append(stamp(datetime.datetime.strptime(value, '%Y-%m-%d %H:%M:%S.%f')))
                elif kind.startswith('D'):
                    values.append(value.strip() or '\\N')  # a blank date holds no date
                elif kind.startswith('Q') and kind.endswith('B'):
                    values.append(value.lower())
                else:
                    values.append(fmt(value))
            out.append('|'.join(values))
    return out


def write_vfp(path):
    import dbf
    table = dbf.Table(path, 'name C(10) NULL; num N(8,2); i I; b B; y Y NULL; dt T NULL; d D NULL; l L NULL; '
                            'm M NULL; g G', dbf_type='vfp', codepage='cp1252')
    table.open(dbf.READ_WRITE)
    table.append(('ana', 12.5, 7, 1.25, 3.5, datetime.datetime(2000, 1, 1, 12, 0, 0), datetime.date(2020, 5, 6),
                  True, 'memo text é', None))
    table.append((None, -1, -5, -2.5, None, None, None, None, None, None))
    table.append(('0123456789', 0, 0, 0, 0, datetime.datetime(1999, 12, 31, 23, 59, 59), datetime.date(1900, 1, 1),
                  False, '', None))
    table.close()
    return []


def main():
    args = sys.argv[1:]
    skip = set()
    while '--skip' in args:
        i = args.index('--skip')
        skip.add(args[i + 1].upper())
        del args[i:i + 2]
    if args[0] == 'dbfread':
        lines = dump_dbfread(args[1], args[2], skip)
    elif args[0] == 'write':
        lines = write_vfp(args[1])
    elif args[0] == 'dbf':
        lines = dump_dbf(args[1], skip)
    else:
        lines = dump_jsonl(args[1], skip)
    sys.stdout.write(''.join(line + '\n' for line in lines))


if __name__ == '__main__':
    main()
