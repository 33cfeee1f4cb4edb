{ What the three peer programs share: opening a table with Free Pascal's TDbf, and the text form of field
  values in their input and output.

  Values are one line of fields separated by "|". "\N" stands for no value (the field is cleared); a byte
  below 0x20, from 0x7F, "|" or "\" is written "\xHH". Numbers use "." as decimal separator, dates are
  YYYYMMDD, logicals T or F. Texts go through unchanged: every table is opened without code page
  translation, so the program reads and writes the table's own bytes. }
unit tdbfpeer;

{$mode objfpc}{$H+}

interface

uses SysUtils, Classes, DB, Dbf, dbf_common;

type
  TPeerHelper = class
    procedure LanguageWarning(Dbf: TDbf; var Action: TDbfLanguageAction);
  end;

function OpenTable(const Dir, Name: string; Exclusive: Boolean): TDbf;
function DecodeValue(const Text: string; out IsNull: Boolean): string;
function EncodeText(const Bytes: string): string;
procedure SetFieldText(Field: TField; const Text: string);
function FieldText(Field: TField): string;
function SplitFields(const Line: string): TStringList;
procedure Fail(const Message: string);

implementation

var
  Helper: TPeerHelper;

procedure Fail(const Message: string);
begin
  WriteLn(StdErr, Message);
  Halt(2);
end;

procedure TPeerHelper.LanguageWarning(Dbf: TDbf; var Action: TDbfLanguageAction);
begin
  Action := laForceANSI; // no translation: the table's bytes as they are
end;

function OpenTable(const Dir, Name: string; Exclusive: Boolean): TDbf;
begin
  Result := TDbf.Create(nil);
  Result.FilePathFull := IncludeTrailingPathDelimiter(ExpandFileName(Dir));
  Result.TableName := Name;
  Result.Exclusive := Exclusive;
  Result.ShowDeleted := True;
  Result.OnLanguageWarning := @Helper.LanguageWarning;
  Result.Open;
end;

function HexValue(C: Char): Integer;
begin
  case C of
    '0'..'9': Result := Ord(C) - Ord('0');
    'a'..'f': Result := Ord(C) - Ord('a') + 10;
    'A'..'F': Result := Ord(C) - Ord('A') + 10;
  else
    Fail('bad escape digit ' + C);
    Result := 0;
  end;
end;

function DecodeValue(const Text: string; out IsNull: Boolean): string;
var
  I: Integer;
begin
  IsNull := Text = '\N';
  Result := '';
  if IsNull then Exit;
  I := 1;
  while I <= Length(Text) do
  begin
    if (Text[I] = '\') and (I + 3 <= Length(Text)) and (Text[I + 1] = 'x') then
    begin
      Result := Result + Chr(HexValue(Text[I + 2]) * 16 + HexValue(Text[I + 3]));
      Inc(I, 4);
    end else begin
      Result := Result + Text[I];
      Inc(I);
    end;
  end;
end;

function EncodeText(const Bytes: string): string;
var
  C: Char;
begin
  Result := '';
  for C in Bytes do
    if (Ord(C) < $20) or (Ord(C) >= $7F) or (C = '|') or (C = '\') then
      Result := Result + '\x' + LowerCase(IntToHex(Ord(C), 2))
    else
      Result := Result + C;
end;

procedure SetFieldText(Field: TField; const Text: string);
var
  IsNull: Boolean;
  Value: string;
begin
  Value := DecodeValue(Text, IsNull);
  if IsNull then
  begin
    Field.Clear;
    Exit;
  end;
  case Field.DataType of
    ftDate, ftDateTime:
      Field.AsDateTime := EncodeDate(StrToInt(Copy(Value, 1, 4)), StrToInt(Copy(Value, 5, 2)),
        StrToInt(Copy(Value, 7, 2)));
    ftBoolean: Field.AsBoolean := Value = 'T';
    ftSmallint, ftInteger, ftWord, ftLargeint, ftAutoInc: Field.AsLargeInt := StrToInt64(Value);
    ftFloat, ftCurrency, ftBCD: Field.AsFloat := StrToFloat(Value);
  else
    Field.AsString := Value;
  end;
end;

function FieldText(Field: TField): string;
begin
  if Field.IsNull then
    Exit('\N');
  case Field.DataType of
    ftDate, ftDateTime: Result := FormatDateTime('yyyymmdd', Field.AsDateTime);
    ftBoolean: if Field.AsBoolean then Result := 'T' else Result := 'F';
    ftSmallint, ftInteger, ftWord, ftLargeint, ftAutoInc: Result := IntToStr(Field.AsLargeInt);
    ftFloat, ftCurrency, ftBCD: Result := FloatToStrF(Field.AsFloat, ffGeneral, 15, 0);
  else
    Result := EncodeText(Field.AsString);
  end;
end;

function SplitFields(const Line: string): TStringList;
begin
  Result := TStringList.Create;
  Result.Delimiter := '|';
  Result.StrictDelimiter := True;
  Result.DelimitedText := Line;
end;

initialization
  DefaultFormatSettings.DecimalSeparator := '.';
  DefaultFormatSettings.ThousandSeparator := #0;
  Helper := TPeerHelper.Create;
finalization
  Helper.Free;
end.
