#!/usr/bin/python3
"""Writes the tables of the local-index tests with python3-dbf, an independent DBF writer.

  make_index_tables.py FOLDER                 writes FOLDER/itens.dbf (dBase III, cp1252)
  make_index_tables.py FOLDER set RECNO NOME  sets NOME of record RECNO (1-based)
  make_index_tables.py FOLDER append NOME     appends one record

itens.dbf mixes letter case, trailing blanks, blank (null) values, equal keys, accented texts,
fractions that differ only in the 13th decimal, blank dates and deleted records.
"""
import datetime
import os
import sys

import dbf

NOMES = ['abc', 'ABC', 'Abc', 'b', 'B', '', 'x y', 'ábc', 'z', 'abc  ', 'ab', 'AB']
VALORES = [1.5, -2, 0, None, 10000, 1.0000000000001, 1.0, 2.25, -0.5]
DATAS = [datetime.date(2024, 1, 2), None, datetime.date(1999, 12, 31), datetime.date(2024, 1, 2),
         datetime.date(2000, 2, 29)]


def path(folder):
    return os.path.join(folder, 'itens.dbf')


def write(folder):
    t = dbf.Table(path(folder), 'NOME C(8); VAL N(19,13); QTD N(6,0); DT D; ATIVO L', dbf_type='db3',
                  codepage='cp1252')
    t.open(dbf.READ_WRITE)
    for i in range(60):
        qtd = None if i % 11 == 0 else (i * 7) % 13 - 4
        t.append((NOMES[i % len(NOMES)], VALORES[i % len(VALORES)], qtd, DATAS[i % len(DATAS)], i % 3 == 0))
    for i in (4, 17, 30):
        dbf.delete(t[i])
    t.close()


def set_nome(folder, recno, nome):
    t = dbf.Table(path(folder))
    t.open(dbf.READ_WRITE)
    with t[recno - 1] as r:
        r.nome = nome
    t.close()


def append(folder, nome):
    t = dbf.Table(path(folder))
    t.open(dbf.READ_WRITE)
    t.append((nome, 3.0, 1, datetime.date(2020, 5, 5), True))
    t.close()


if __name__ == '__main__':
    folder = sys.argv[1]
    if len(sys.argv) == 2:
        write(folder)
    elif sys.argv[2] == 'set':
        set_nome(folder, int(sys.argv[3]), sys.argv[4])
    elif sys.argv[2] == 'append':
        append(folder, sys.argv[3])
