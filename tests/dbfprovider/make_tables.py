#!/usr/bin/python3
"""Writes the small source tables of the provider tests with python3-dbf, an independent DBF writer.

  make_tables.py FOLDER [NAME ...]   writes each named table (default: latex, formlatex, precos) into FOLDER
  make_tables.py FOLDER append_latex appends one record (ID 5, group 999) to FOLDER/latex.dbf

dBase III tables shaped like the tinting software's, texts in cp850 with accented letters; precos also has a
date and a logical field and one deleted record.
"""
import datetime
import os
import sys

import dbf


def latex(folder):
    t = dbf.Table(os.path.join(folder, 'latex.dbf'),
                  'ID N(10,0); GRUPO C(3); LINHA C(20); CODIGO C(12); DESCRICAO C(40); BASEAPELID C(10); '
                  'EMBALAGEM C(10)', dbf_type='db3', codepage='cp850')
    t.open(dbf.READ_WRITE)
    rows = [
        (1, '999', 'ACRILICO', 'AZ 001', 'Azul Céu', 'B1', '3600'),
        (2, '001', 'ACRILICO', 'VM 002', 'Vermelho', 'B2', '900'),
        (3, '999', 'ESMALTE', 'VD 003', 'Verde Limão ', 'B3', '18000'),
        (4, '999', 'ACRILICO', 'AM 004', '', 'B1', '3600'),
    ]
    for r in rows:
        t.append(r)
    t.close()


def append_latex(folder):
    t = dbf.Table(os.path.join(folder, 'latex.dbf'))
    t.open(dbf.READ_WRITE)
    t.append((5, '999', 'ACRILICO', 'RX 005', 'Roxo', 'B2', '900'))
    t.close()


def formlatex(folder):
    t = dbf.Table(os.path.join(folder, 'formlatex.dbf'), 'IDLATEX N(10,0); PIGTO C(10); QTDE N(12,4)',
                  dbf_type='db3', codepage='cp850')
    t.open(dbf.READ_WRITE)
    for r in [(1, 'AZ', 1.25), (1, 'PR', 0.0625), (3, 'AM', 12.5)]:
        t.append(r)
    t.close()


def precos(folder):
    t = dbf.Table(os.path.join(folder, 'precos.dbf'),
                  'PRODUTO C(10); DESCRICAO C(40); EMBA C(6); ULTPRECO N(12,2); ATUALIZ D; ATIVO L',
                  dbf_type='db3', codepage='cp850')
    t.open(dbf.READ_WRITE)
    rows = [
        ('AZ', 'AZUL', '', 12.5, datetime.date(2024, 1, 31), True),
        ('P1', 'BASE B1 ACRILICO FOSCO', '3600', 45.9, datetime.date(2023, 12, 1), True),
        ('P2', 'BASE B2 ESMALTE', '900', 0, None, False),
        ('P3', 'BASE B3 ACRILICO', '18000', 120.75, datetime.date(2024, 2, 29), False),
        ('P4', 'BASE B1 ESMALTE', '900', 0, datetime.date(2024, 3, 1), True),
    ]
    for r in rows:
        t.append(r)
    with t[2] as rec:
        dbf.delete(rec)
    t.close()


if __name__ == '__main__':
    folder = sys.argv[1]
    names = sys.argv[2:] or ['latex', 'formlatex', 'precos']
    for name in names:
        globals()[name](folder)
