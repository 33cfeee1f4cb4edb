#!/usr/bin/env bash
# Makes the demo target database beside a built wizard: an embedded Firebird database from the schema
# script with a few catalogue rows (named as the demo source folder of scripts/dbf-demo-source.py names
# them: bases as the source's BASEAPELID and price descriptions give them, products with the 3-character
# prefix the price import drops), the configuration file "QuarvelTinzorDV.log" and a key file
# "QuarvelTinzorDV.chave" (a fresh random demo key, mode 0600) in the executable's folder, with the
# credentials and the version values enciphered under that key by the openssl command line.
#   firebird-demo-db.sh [executable folder]   (default build/default/import)
# Tick "mono-usuário" on the start page: the database is attached locally, without a server.
set -euo pipefail
cd "$(dirname "$0")/.."
exe_dir=$(readlink -f "${1:-build/default/import}")
mkdir -p "$exe_dir/demo"
db="$exe_dir/demo/target.fdb"
schema=$(readlink -f tests/fixtures/firebird/schema.sql)

rm -f "$db"
{
  printf "create database '%s' user 'SYSDBA' page_size 8192 default character set UTF8;\n" "$db"
  printf "input '%s';\n" "$schema"
  cat <<'SQL'
insert into versao_fdb values ('QTDV', '3.2', 'FORMULAS');
insert into corantes values (1, 'AMARELO OXIDO', 1.0, 'N');
insert into corantes values (2, 'AZUL FTALO', 1.0, 'N');
insert into corantes values (3, 'BRANCO', 1.0, 'N');
insert into corantes values (4, 'PRETO', 1.0, 'N');
insert into corantes values (5, 'VERMELHO OXIDO', 1.0, 'N');
insert into bases values (1, 'P', 'N');
insert into bases values (2, 'M', 'N');
insert into bases values (3, 'T', 'N');
insert into produtos values (1, '01 LATEX ACRILICO', 'N');
insert into produtos values (2, '02 ESMALTE SINTETICO', 'N');
insert into produtos_bases_embalagens values (1, 1, 1, 'N');
insert into produtos_bases_embalagens values (1, 1, 2, 'N');
insert into produtos_bases_embalagens values (1, 2, 1, 'N');
insert into produtos_bases_embalagens values (1, 3, 1, 'N');
insert into produtos_bases_embalagens values (2, 1, 1, 'N');
insert into tabelas_financeiras values (1, 'TABELA PADRAO', 'N');
insert into tabelas_fin_autorizadas values (1, null);
commit;
SQL
} | isql-fb -q -b

keytext=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
install -m 600 /dev/null "$exe_dir/QuarvelTinzorDV.chave"
printf '%s' "$keytext" > "$exe_dir/QuarvelTinzorDV.chave"

KEY=$(printf '%s' "$keytext" | openssl dgst -sha256 -r | cut -c1-64)
IV=$(head -c16 /dev/zero | openssl enc -aes-256-ecb -nopad -K "$KEY" | od -An -tx1 | tr -d ' \n')
# head + CRC-32 of (head + value + tail) in upper-case hex + value + tail, enciphered and in Base64.
stored() {
  local all="ABCDEFGH$1ZYXWVUTS" crc
  crc=$(printf '%s' "$all" | gzip -c | tail -c8 | head -c4 | od -An -tx4 | tr -d ' \n' | tr 'a-f' 'A-F')
  printf '%s' "ABCDEFGH$crc$1ZYXWVUTS" | openssl enc -aes-256-cfb8 -K "$KEY" -iv "$IV" -nosalt -base64 -A
}

cat > "$exe_dir/QuarvelTinzorDV.log" <<INI
[FDB]
Protocolo=0
Arquivo=$db
Credenciais=$(stored "SYSDBA|demo")
VersaoBanco=$(stored "QTDV|FORMULAS")
VersoesAceitas=$(stored "3.1;3.2")
INI
echo "demo target database: $db"
