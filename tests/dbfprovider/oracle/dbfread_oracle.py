#!/usr/bin/python3
"""Reads a table with python3-dbfread, an independent DBF reader, and prints what it sees.

  dbfread_oracle.py values TABLE ENCODING          one line per record in file order: the deletion flag,
                                                    then every field (memos included) separated by "|"
  dbfread_oracle.py nulls TABLE ENCODING [DUMP]     one line per field: "NAME NULLS VALUES", counted over
                                                    the live records

Values: \\N for none; texts as read (trailing blanks included); numbers in repr form; dates and date-times in
ISO form with microseconds; bytes in lower-case hex; logicals T or F.

NULLs are the values the reader gives as None, read the way the engine reads a table:
- a character field whose bytes are all blanks holds no value, except in a Visual FoxPro table (the reader
  gives an empty text for both);
- in a Visual FoxPro table a field without the nullable flag (descriptor byte 18, bit 1) holds a value where
  the reader gives None for blanks (zero, the date 1899-12-30, false), memos excepted;
- Visual FoxPro null flags are not read by python3-dbfread: DUMP, the writer's own dump of the table (one
  JSON object per record, values null where its null flag is set), gives them. Memo fields are left to the
  reader: a memo reference is empty by its block number alone, whatever its null flag says.
The hidden "_NullFlags" field is left out. A Visual FoxPro varbinary field (Q), unknown to the reader, is read
as its bytes.
"""
import datetime
import decimal
import json
import sys

from dbfread import DBF
from dbfread.field_parser import FieldParser


class Parser(FieldParser):
    def parseQ(self, field, data):
        return bytes(data)


def open_table(path, encoding):
    return DBF(path, encoding=encoding, char_decode_errors='surrogateescape', parserclass=Parser,
               ignore_missing_memofile=True, load=True)


def records_in_file_order(table, path):
    """(deleted, record, raw record bytes) for every record; the reader hands out live and deleted apart."""
    with open(path, 'rb') as f:
        raw = f.read()
    live, dead = iter(table.records), iter(table.deleted)
    out = []
    for n in range(table.header.numrecords):
        start = table.header.headerlen + n * table.header.recordlen
        record = raw[start:start + table.header.recordlen]
        if len(record) < table.header.recordlen:
            break
        deleted = record[0:1] == b'*'
        out.append((deleted, next(dead) if deleted else next(live), record))
    return raw[0], out


def fmt(value):
    if value is None:
        return '\\N'
    if isinstance(value, bool):
        return 'T' if value else 'F'
    if isinstance(value, (int, float, decimal.Decimal)):
        return repr(value)
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.isoformat()
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    return str(value).replace('\\', '\\\\').replace('|', '\\p').replace('\n', '\\n').replace('\r', '\\r')


def values(path, encoding):
    table = open_table(path, encoding)
    names = [f.name for f in table.fields if f.type != '0']
    _, records = records_in_file_order(table, path)
    return ['|'.join(['D' if deleted else ' '] + [fmt(rec[name]) for name in names])
            for deleted, rec, _ in records]


def nulls(path, encoding, dump):
    table = open_table(path, encoding)
    version, records = records_in_file_order(table, path)
    visual = version in (0x30, 0x31, 0x32)
    theirs = []
    if dump:
        with open(dump, encoding='utf-8') as f:
            theirs = [json.loads(line)['fields'] for line in f]
    with open(path, 'rb') as f:
        header = f.read(32 + 32 * len(table.fields))
    offsets, nullable, offset = {}, {}, 1
    for i, field in enumerate(table.fields):
        offsets[field.name] = offset
        offset += field.length
        nullable[field.name] = not visual or header[32 + 32 * i + 18] & 0x02 != 0
    out = []
    for field in table.fields:
        if field.type == '0':
            continue
        count = live = 0
        for n, (deleted, rec, raw) in enumerate(records):
            if deleted:
                continue
            live += 1
            data = raw[offsets[field.name]:offsets[field.name] + field.length]
            # dbfread reads a memo without block and a date-time of eight zero bytes as None in any field.
            none = rec[field.name] is None and (nullable[field.name] or field.type in 'MGWT')
            if field.type == 'C' and not visual and data.strip(b' ') == b'':
                none = True
            if theirs and field.type not in 'MGW' and theirs[n].get(field.name, 0) is None:
                none = True
            count += none
        out.append('%s %d %d' % (field.name, count, live - count))
    return out


def main():
    mode, path, encoding = sys.argv[1:4]
    dump = sys.argv[4] if len(sys.argv) > 4 else None
    lines = values(path, encoding) if mode == 'values' else nulls(path, encoding, dump)
    sys.stdout.buffer.write(''.join(line + '\n' for line in lines).encode('utf-8', 'surrogateescape'))


main()
