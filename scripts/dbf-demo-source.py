#!/usr/bin/python3
"""Writes a source folder of the tinting software: latex.dbf (colours of group 999 and others),
formlatex.dbf (the colorant quantities of each colour's formula) and precos.dbf (last prices), dBase III
tables made with python3-dbf, matching the demo target catalogue (scripts/firebird-demo-db.sh).

  dbf-demo-source.py FOLDER                      the demo: valid rows plus rows the pre-analysis rejects
  dbf-demo-source.py FOLDER --formulas N [--colorants K] [--clean]
                                                 N generated formulas of K colorants each (valid only
                                                 with --clean), for scale runs

Demo catalogue: colorants AMARELO OXIDO, AZUL FTALO, BRANCO, PRETO, VERMELHO OXIDO; bases P, M, T
(codes 1-3); products 1 "01 LATEX ACRILICO" and 2 "02 ESMALTE SINTETICO"; authorised product/base/
packaging: 1/1/1, 1/1/2, 1/2/1, 1/3/1, 2/1/1.
"""
import argparse
import datetime
import os
import sys

import dbf

COLORANTS = ['AMARELO OXIDO', 'AZUL FTALO', 'BRANCO', 'PRETO', 'VERMELHO OXIDO']
COMBOS = [(1, 'P', 1), (1, 'P', 2), (1, 'M', 1), (1, 'T', 1), (2, 'P', 1)]

LATEX = ('ID N(10,0); GRUPOBASE C(3); GRUPO C(3); LINHA C(4); CODIGO C(20); DESCRICAO C(60); BASE C(3); '
         'BASEAPELID C(20); EMBALAGEM C(4); ULTATUALIZ D')
FORMLATEX = 'IDLATEX N(10,0); PIGTO C(30); QTDE N(12,4)'
PRECOS = ('ORDEM N(6,0); PRODUTO C(30); DESCRICAO C(60); PESOESP N(8,3); PRECO N(12,4); UN C(3); EMBA C(4); '
          'ULTPRECO N(12,4); IPI N(6,2); SEMSUBST C(1); SUBSTRIB C(1); LUCROVENDA N(8,2); CODORIGINA C(10); '
          'OBSOLETO C(1); FATORMAQ N(8,4); MVA N(8,2)')

DAY = datetime.date(2024, 3, 15)


def write(folder, name, definition, rows):
    path = os.path.join(folder, name)
    for old in os.listdir(folder):
        if old.lower() == name:
            os.remove(os.path.join(folder, old))
    table = dbf.Table(path, definition, dbf_type='db3', codepage='cp1252')
    table.open(dbf.READ_WRITE)
    for row in rows:
        table.append(row)
    table.close()


def latex_row(id_, grupo, linha, codigo, descricao, base, embalagem):
    return (id_, 'G1', grupo, linha, codigo, descricao, base, base, embalagem, DAY)


def demo_rows():
    latex = [
        latex_row(1, '999', '1', 'DV-001', 'Areia do Deserto', 'P', '1'),
        latex_row(2, '999', '1', 'DV-001', 'Areia do Deserto', 'P', '2'),
        latex_row(3, '999', '1', 'DV-002', 'Azul Sereno', 'M', '1'),
        latex_row(4, '999', '1', 'DV-003', 'Verde Musgo', 'T', '1'),
        latex_row(5, '999', '2', 'DV-004', 'Cinza Urbano', 'P', '1'),
        latex_row(6, '999', '1', ' dv-005 ', 'Terracota  Clara', 'P', '1'),
        latex_row(7, '001', '1', 'STD-100', 'Cor de catálogo', 'P', '1'),      # other group: not read
        latex_row(8, '999', '1', '', 'Sem código', 'P', '1'),                 # Código da cor inválido
        latex_row(9, '999', 'X1', 'DV-006', 'Linha errada', 'P', '1'),        # Produto inválido
        latex_row(10, '999', '1', 'DV-007', 'Embalagem errada', 'P', 'G'),    # Embalagem inválida
        latex_row(11, '999', '1', 'DV-008', 'Base desconhecida', 'X', '1'),   # base not in the catalogue
        latex_row(12, '999', '2', 'DV-009', 'Não autorizada', 'M', '1'),      # product/base/packaging
        latex_row(13, '999', '1', 'DV-001', 'Areia do Deserto', 'P', '1'),   # Fórmula duplicada
        latex_row(14, '999', '1', 'DV-010', 'Quantidade zero', 'P', '1'),     # Quantidade inválida
        latex_row(15, '999', '1', 'DV-011', 'Pigmento estranho', 'P', '1'),   # colorant not in the catalogue
        latex_row(16, '999', '1', 'DV-012', 'Sem corantes', 'P', '1'),        # Fórmula sem corantes
        latex_row(17, '999', '1', 'DV-013', 'Corante repetido', 'P', '1'),    # Corante duplicado
    ]
    formlatex = [
        (1, 'AMARELO OXIDO', 12.5), (1, 'BRANCO', 3.25), (1, 'VERMELHO OXIDO', 0.75),
        (2, 'AMARELO OXIDO', 25.0), (2, 'BRANCO', 6.5), (2, 'VERMELHO OXIDO', 1.5),
        (3, 'AZUL FTALO', 8.0), (3, 'PRETO', 0.5),
        (4, 'AMARELO OXIDO', 20.0), (4, 'AZUL FTALO', 10.0), (4, 'PRETO', 2.0),
        (5, 'PRETO', 4.0), (5, 'BRANCO', 1.0),
        (6, 'VERMELHO OXIDO', 15.0), (6, 'AMARELO OXIDO', 5.0),
        (7, 'BRANCO', 1.0),
        (14, 'AZUL FTALO', 2.0), (14, 'PRETO', 0.0),
        (15, 'VERDE FTALO', 1.0),
        (17, 'AZUL FTALO', 1.0), (17, 'AZUL FTALO', 2.0),
    ]
    precos = [
        price(1, 'AMARELO OXIDO', 'AMARELO OXIDO', '', 48.9),
        price(2, 'AZUL FTALO', 'AZUL FTALO', '', 62.5),
        price(3, 'BRANCO', 'BRANCO', '', 21.0),
        price(4, 'PRETO', 'PRETO', '', 35.75),
        price(5, 'VERMELHO OXIDO', 'VERMELHO OXIDO', '', 0.0),     # no price: not read
        price(6, 'SECANTE', 'SECANTE UNIVERSAL', '', 12.0),        # not a colorant of the catalogue
        price(7, 'LA-P-18', 'BASE P LATEX ACRILICO', '1', 189.9),
        price(8, 'LA-P-36', 'BASE P LATEX ACRILICO', '2', 49.9),
        price(9, 'LA-M-18', 'BASE M LATEX ACRILICO', '1', 179.9),
        price(10, 'ES-P-36', 'BASE P ESMALTE SINTETICO', '1', 59.9),
        price(11, 'LA-X', 'BASE T', '1', 10.0),                    # Base / Produto inválido
        price(12, 'LA-T', 'BASE T LATEX ACRILICO', '1A', 10.0),    # Código de embalagem inválido
        price(13, 'ES-M', 'BASE M ESMALTE SINTETICO', '1', 10.0),  # not authorised
    ]
    return latex, formlatex, precos


def price(ordem, produto, descricao, emba, ultpreco):
    return (ordem, produto, descricao, 1.0, ultpreco, 'UN', emba, ultpreco, 0.0, 'N', 'N', 30.0, '', 'N', 1.0, 0.0)


def scale_rows(formulas, colorants, clean):
    latex, formlatex = [], []
    for i in range(1, formulas + 1):
        produto, base, embalagem = COMBOS[i % len(COMBOS)]
        latex.append(latex_row(i, '999', str(produto), 'DV-%06d' % i, 'Cor de escala %d' % i, base,
                               str(embalagem)))
        for k in range(colorants):
            name = COLORANTS[k % len(COLORANTS)] if k < len(COLORANTS) else 'PIGMENTO %d' % k
            formlatex.append((i, name, round(0.25 + ((i * 7 + k * 13) % 400) / 8.0, 4)))
    if not clean:
        latex.append(latex_row(formulas + 1, '999', '1', '', 'Sem código', 'P', '1'))
    precos = [price(k + 1, c, c, '', 10.0 + k) for k, c in enumerate(COLORANTS)]
    return latex, formlatex, precos


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('folder')
    parser.add_argument('--formulas', type=int)
    parser.add_argument('--colorants', type=int, default=5)
    parser.add_argument('--clean', action='store_true')
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    if args.formulas is None:
        latex, formlatex, precos = demo_rows()
    else:
        latex, formlatex, precos = scale_rows(args.formulas, args.colorants, args.clean)
    write(args.folder, 'latex.dbf', LATEX, latex)
    write(args.folder, 'formlatex.dbf', FORMLATEX, formlatex)
    write(args.folder, 'precos.dbf', PRECOS, precos)
    print('demo source folder: %s (%d formula rows, %d colorant rows, %d price rows)'
          % (args.folder, len(latex), len(formlatex), len(precos)))


if __name__ == '__main__':
    sys.exit(main())
