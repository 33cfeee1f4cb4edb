#!/usr/bin/python3
"""Prints the memo fields of a table as an independent reader or an expected dump holds them, one line per
record in file order: the hex of each memo field's UTF-8 bytes (binary fields: the bytes), separated by "|".

  memo_oracle.py dbfread TABLE ENCODING   as python3-dbfread reads the memo file
  memo_oracle.py jsonl DUMP.jsonl         the memo texts of an expected-output dump (.meta.json beside it)
"""
import json
import sys

MEMO = ('M', 'G', 'B', 'W')


def hexof(value):
    if value is None:
        return ''
    if isinstance(value, str):
        value = value.encode('utf-8', 'surrogateescape')
    return bytes(value).hex()


def dump_dbfread(path, encoding):
    from dbfread import DBF
    table = DBF(path, encoding=encoding, char_decode_errors='surrogateescape',
                ignore_missing_memofile=False)
    names = [f.name for f in table.fields if f.type in MEMO]
    out = []
    # Deleted and live records in file order: dbfread yields them separately, so read both by position.
    live = list(table.records)
    dead = list(table.deleted)
    raw_flags = []
    with open(path, 'rb') as f:
        data = f.read()
    for n in range(table.header.numrecords):
        start = table.header.headerlen + n * table.header.recordlen
        raw_flags.append(data[start:start + 1] == b'*')
    li = di = 0
    for deleted in raw_flags:
        if deleted:
            rec = dead[di]
            di += 1
        else:
            rec = live[li]
            li += 1
        out.append('|'.join(hexof(rec[name]) for name in names))
    return out


def dump_jsonl(path):
    meta_path = path[:path.index('.jsonl')] + '.meta.json'
    with open(meta_path, encoding='utf-8') as f:
        names = [field['name'] for field in json.load(f)['fields'] if field['type'] in MEMO]
    out = []
    with open(path, encoding='utf-8') as f:
        for line in f:
            rec = json.loads(line)
            out.append('|'.join(hexof(rec['fields'].get(name)) for name in names))
    return out


def main():
    kind = sys.argv[1]
    lines = dump_dbfread(sys.argv[2], sys.argv[3]) if kind == 'dbfread' else dump_jsonl(sys.argv[2])
    sys.stdout.write('\n'.join(lines) + '\n')


main()
