Dim g
Function Inc(x) : x = x + 1 : Inc = x : End Function
Sub Down(ByRef n) : If n > 0 Then n = n - 1 : Down n
End Sub
Function Wide(v)
 Dim a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12
 a12 = v & "w" : Wide = a12
End Function
Class T
 Sub Class_Terminate : g = g & "t" : End Sub
End Class
Function F()
 n = 0 : s = "a" & ""
 For i = 1 To 20 : n = Inc(n) : s = s & "pc" : Set o = New T : Set o = Nothing : Next
 Down n : F = Wide(n) & s & g
 ExecuteGlobal "Function Inc(x) : Inc = x * 2 : End Function"
 F = F & Inc(3)
End Function
