Dim a, b(3)
a = "x" & 1 + 2 * 3
b(0) = a
If Len(a) > 2 Then a = Mid(a, 2, 1) Else a = UCase(a)
For i = 0 To 3 : b(i) = i : Next
Function F()
  F = Join(Array(1, "two", Null), ",")
End Function
