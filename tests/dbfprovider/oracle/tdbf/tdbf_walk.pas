{ Reads a table and its production index with Free Pascal's TDbf, as a second program sharing the files would.

  Usage: tdbf_walk DIR TABLE. Prints, one line each:
    rec N D|- V1|V2|...         every record in file order, deleted ones marked D
    tag NAME walk=W order=ok|bad set=ok|bad lookups=L missed=M
    recnos NAME R1 R2 ...      the tag's records in the order TDbf walks it
    missed NAME R              a live record whose key TDbf does not find (the first 20 of a tag)

  For every tag: "walk" counts the records TDbf's walk through the tag meets (deleted ones included); "order"
  compares the keys of that walk, taken from each record as TDbf builds them, with the keys of all records
  sorted by TDbf's own comparison; "set" says whether the walk meets every record exactly once; "lookups"
  counts the live records whose key and record number TDbf then looks up from the tag's root. A unique tag
  holds each key once: its walk is compared with the distinct keys, and a record's key is looked up alone. }
program tdbf_walk;

{$mode objfpc}{$H+}

uses SysUtils, Classes, DB, Dbf, dbf_common, dbf_idxfile, tdbfpeer;

type
  TKeyList = array of string;

var
  Table: TDbf;
  Index: TIndexFile;
  Names: TStringList;
  KeyLength, Count, I, T: Integer;

function CurrentKey: string;
begin
  SetString(Result, Index.ExtractKeyFromBuffer(Table.GetCurrentBuffer), KeyLength);
end;

function CompareKeyText(const A, B: string): Integer;
begin
  Result := Index.CompareKeys(PChar(A), PChar(B));
end;

procedure SortKeys(var Keys: TKeyList);
var
  I, J: Integer;
  Key: string;
begin
  // insertion sort: the tables are small
  for I := 1 to High(Keys) do
  begin
    Key := Keys[I];
    J := I - 1;
    while (J >= 0) and (CompareKeyText(Keys[J], Key) > 0) do
    begin
      Keys[J + 1] := Keys[J];
      Dec(J);
    end;
    Keys[J + 1] := Key;
  end;
end;

procedure WalkTag(const Name: string);
var
  Walk, Sorted: TKeyList;
  RecNos: array of Integer;
  Seen: array of Integer;
  Line: string;
  Order, SetOk, Unique, Found: Boolean;
  N, Lookups, Missed, Distinct: Integer;
begin
  Table.IndexName := Name;
  Index := Table.DbfFile.MdxFile;
  KeyLength := Index.KeyLen;
  SetLength(Walk, 0);
  SetLength(RecNos, 0);
  Table.First;
  while not Table.EOF do
  begin
    if Length(RecNos) > 3 * Count + 10 then Break; // a walk that does not end
    SetLength(RecNos, Length(RecNos) + 1);
    RecNos[High(RecNos)] := Table.PhysicalRecNo;
    SetLength(Walk, Length(Walk) + 1);
    Walk[High(Walk)] := CurrentKey;
    Table.Next;
  end;
  SetLength(Sorted, Count);
  SetLength(Seen, Count + 1);
  for N := 0 to Count do if N > 0 then Seen[N] := 0;
  for N := 1 to Count do
  begin
    Table.PhysicalRecNo := N;
    Sorted[N - 1] := CurrentKey;
  end;
  SortKeys(Sorted);
  Unique := Index.UniqueMode <> iuNormal;
  if Unique and (Length(Sorted) > 0) then
  begin
    Distinct := 1;
    for N := 1 to High(Sorted) do
      if CompareKeyText(Sorted[N], Sorted[Distinct - 1]) <> 0 then
      begin
        Sorted[Distinct] := Sorted[N];
        Inc(Distinct);
      end;
    SetLength(Sorted, Distinct);
  end;
  Order := Length(Walk) = Length(Sorted);
  if Order then
    for N := 0 to High(Walk) do
      if CompareKeyText(Walk[N], Sorted[N]) <> 0 then
      begin
        Order := False;
        Break;
      end;
  SetOk := Unique or (Length(RecNos) = Count);
  for N in RecNos do
    if (N < 1) or (N > Count) then SetOk := False
    else begin
      Inc(Seen[N]);
      if Seen[N] > 1 then SetOk := False;
    end;
  Lookups := 0;
  Missed := 0;
  Line := '';
  for N := 1 to Count do
  begin
    Table.PhysicalRecNo := N;
    if Table.IsDeleted then Continue;
    Inc(Lookups);
    if Unique then
      Found := Index.SearchKey(PChar(CurrentKey), stEqual)
    else
      Found := (Index.Find(N, PChar(CurrentKey)) = 0) and (Index.PhysicalRecNo = N);
    if not Found then
    begin
      Inc(Missed);
      if Missed <= 20 then Line := Line + 'missed ' + Name + ' ' + IntToStr(N) + LineEnding;
    end;
  end;
  WriteLn('tag ', Name, ' walk=', Length(RecNos), ' order=', BoolToStr(Order, 'ok', 'bad'), ' set=',
    BoolToStr(SetOk, 'ok', 'bad'), ' lookups=', Lookups, ' missed=', Missed);
  Write('recnos ', Name);
  for N in RecNos do Write(' ', N);
  WriteLn;
  Write(Line);
end;

begin
  if ParamCount <> 2 then Fail('usage: tdbf_walk DIR TABLE');
  try
    Table := OpenTable(ParamStr(1), ParamStr(2), False);
    Count := Table.PhysicalRecordCount;
    Table.IndexName := '';
    Table.First;
    while not Table.EOF do
    begin
      Write('rec ', Table.PhysicalRecNo, ' ', BoolToStr(Table.IsDeleted, 'D', '-'), ' ');
      for I := 0 to Table.FieldCount - 1 do
      begin
        if I > 0 then Write('|');
        Write(FieldText(Table.Fields[I]));
      end;
      WriteLn;
      Table.Next;
    end;
    Names := TStringList.Create;
    Table.GetIndexNames(Names);
    for T := 0 to Names.Count - 1 do WalkTag(Names[T]);
    Table.Close;
  except
    on E: Exception do Fail('tdbf_walk: ' + E.ClassName + ': ' + E.Message);
  end;
end.
