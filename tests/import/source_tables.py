#!/usr/bin/python3
"""Writes dBase III tables with python3-dbf (an independent writer) from a JSON description on stdin:

  {"folder": "/path", "tables": [{"name": "latex", "fields": "ID N(8,0); CODIGO C(20); ...",
                                  "rows": [[1, "AZUL"], ...]}]}

Dates are given as "YYYY-MM-DD". Texts are written in code page 1252.
"""
import datetime
import json
import os
import sys

import dbf


def value(v):
    if isinstance(v, str) and len(v) == 10 and v[4] == '-' and v[7] == '-':
        try:
            return datetime.date.fromisoformat(v)
        except ValueError:
            return v
    return v


def main():
    definition = json.load(sys.stdin)
    folder = definition['folder']
    os.makedirs(folder, exist_ok=True)
    for t in definition['tables']:
        path = os.path.join(folder, t['name'] + '.dbf')
        table = dbf.Table(path, t['fields'], dbf_type='db3', codepage='cp1252')
        table.open(dbf.READ_WRITE)
        for row in t['rows']:
            table.append(tuple(value(v) for v in row))
        table.close()


if __name__ == '__main__':
    main()
