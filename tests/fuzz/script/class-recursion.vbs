Class C
 Private v
 Public Property Get P : P = v : End Property
 Public Property Let P(x) : v = x : End Property
 Sub Class_Initialize : v = 0 : End Sub
End Class
Set o = New C
o.P = CDbl("1.5e3")
Sub R(n) : If n > 0 Then R n - 1
End Sub
R 100
With o : .P = .P & "s" : End With
ReDim Preserve arr(5)
